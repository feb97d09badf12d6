// SPDX-License-Identifier: MIT
// The local time zone on Windows: the C runtime reads it once already.
#include "platform/local_time.hpp"

namespace kestrix {

void KeepLocalTimeZone() {}

}  // namespace kestrix
