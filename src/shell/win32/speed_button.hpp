// SPDX-License-Identifier: MIT
#pragma once

// The mouse-only push button of the Win32 window ("PACK!" and the path
// fields' browse buttons), a window class of its own that draws itself:
// raised, its caption centred in the window's font, sunken while the left
// button is held over it, its caption embossed when disabled. A click is a
// press of the left mouse button over it and the release over it; it then
// sends WM_COMMAND with BN_CLICKED to its parent, as a button does (and so
// does BM_CLICK while it is enabled). It never takes the keyboard focus and
// has no shortcut. Disabled, Windows gives it no mouse input at all.
//
// With the style bit kSpeedButtonFolderPicture it shows the small
// open-folder picture in place of its caption.

#include <windows.h>

namespace kestrix::shell::win32 {

inline constexpr DWORD kSpeedButtonFolderPicture = 0x0001;

// Registers the class (kSpeedButtonClass) once per process.
void RegisterSpeedButtonClass(HINSTANCE instance);

}  // namespace kestrix::shell::win32
