// SPDX-License-Identifier: MIT
// kvq's terminal on Windows: the console's width, asked for at every drawing.
#include <windows.h>

#include <io.h>

#include "platform/terminal.hpp"

namespace kestrix::cli {

namespace {

constexpr int kUnknownWidth = 80;

HANDLE HandleOf(int descriptor) { return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); }

}  // namespace

int TerminalColumns(int descriptor) {
  if (!_isatty(descriptor)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(HandleOf(descriptor), &info)) return kUnknownWidth;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : kUnknownWidth;
}

// The console sends no signal; its width is asked for at every drawing.
void WatchTerminalSize() {}

bool TerminalResized() { return true; }

bool StdoutIsStderr() {
  if (_isatty(1) && _isatty(2)) return true;
  BY_HANDLE_FILE_INFORMATION out{}, err{};
  return GetFileInformationByHandle(HandleOf(1), &out) && GetFileInformationByHandle(HandleOf(2), &err) &&
         out.dwVolumeSerialNumber == err.dwVolumeSerialNumber && out.nFileIndexHigh == err.nFileIndexHigh &&
         out.nFileIndexLow == err.nFileIndexLow;
}

}  // namespace kestrix::cli
