// SPDX-License-Identifier: MIT
#pragma once

// A shared library loaded at run time and the functions looked up in it:
// dlopen on POSIX, LoadLibrary on Windows.

#include <string>

namespace kestrix::loadable_module {

// The path of the file `file_name` in `directory` ("" or a folder, with or
// without a trailing separator) when such a file exists there; otherwise "".
std::string FileIn(const std::string& directory, const char* file_name);

// Loads the library at `path` (a path from FileIn, or a bare file name that
// the system loader looks for in its own search order). nullptr when the
// loader refuses it. The system shows no box of its own meanwhile.
void* Load(const std::string& path, bool bare_name);

// The address of the exported function `name`, or nullptr.
void* Function(void* library, const char* name);

void Release(void* library);

}  // namespace kestrix::loadable_module
