// SPDX-License-Identifier: MIT
// The local time zone on POSIX: TZ names the zone file that the system reads
// when TZ is not set, so that the C library reads it once.
#include "platform/local_time.hpp"

#include <stdlib.h>

namespace kestrix {

void KeepLocalTimeZone() {
#ifdef __GLIBC__
  // glibc reads /etc/localtime when TZ is not set and checks the file again
  // for every local time; with TZ set to it, only a change of TZ is checked.
  if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
#endif
}

}  // namespace kestrix
