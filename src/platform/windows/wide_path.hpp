// SPDX-License-Identifier: MIT
#pragma once

// Paths and text between the core and the Windows API. The core carries
// paths as UTF-8 with "/" or "\" between their parts; the wide-character
// calls want UTF-16 with "\" only, and paths longer than 260 characters need
// the "\\?\" prefix, which in turn needs a whole path.

#include <windows.h>

#include <string>

namespace kestrix {

// UTF-8 to UTF-16 and back. Bytes that are no valid UTF-8, and UTF-16 that
// holds a lone surrogate, become U+FFFD.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

// `path` as a whole "\\?\" path for the wide-character file calls: "/"
// turned into "\", made whole against the current folder, "." and ".."
// resolved. A path that already begins with "\\?\" is taken as it is.
std::wstring WidePath(const std::string& path);

// The errno value closest to a Windows error code, for FileErrorText.
int ErrnoFromWindowsError(DWORD error);

// The system's own text for a Windows error code, without the line break.
std::string WindowsErrorText(DWORD error);

// True when no process of id `pid` runs any more (it ended, or there never
// was one), for the sweeps of what killed runs left.
bool ProcessIsGone(DWORD pid);

}  // namespace kestrix
