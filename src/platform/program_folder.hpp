// SPDX-License-Identifier: MIT
// The folder of the running program.
#pragma once

#include <string>

namespace kestrix {

// The folder of the running program, with a trailing "/" (the folder of
// /proc/self/exe on Linux). Throws Failure when the system does not say.
// Thread-safe.
std::string ProgramFolder();

}  // namespace kestrix
