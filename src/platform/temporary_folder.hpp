// SPDX-License-Identifier: MIT
// The system's folder for temporary files.
#pragma once

#include <string>

namespace kestrix {

// The system's folder for temporary files, without a trailing delimiter:
// TMPDIR when it is set and not empty; otherwise "/tmp" on POSIX and the
// user's temporary folder (GetTempPathW) on Windows. Thread-safe.
std::string TemporaryFolder();

}  // namespace kestrix
