// SPDX-License-Identifier: MIT
// The temporary folder on POSIX: TMPDIR, else /tmp.
#include <cstdlib>

#include "platform/temporary_folder.hpp"

namespace kestrix {

std::string TemporaryFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp";
}

}  // namespace kestrix
