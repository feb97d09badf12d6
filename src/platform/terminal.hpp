// SPDX-License-Identifier: MIT
#pragma once

// What kvq needs to know about the terminal it writes to: one implementation
// per system (posix/terminal.cpp, windows/terminal.cpp), chosen by CMake.

namespace kestrix::cli {

// The width in columns of the terminal that `descriptor` writes to, or 0
// when it writes to no terminal (a file, a pipe). A terminal that does not
// tell its width counts as 80 columns.
int TerminalColumns(int descriptor);

// Starts to watch for changes of the terminal's size (SIGWINCH). Call once.
void WatchTerminalSize();

// True when the terminal may have changed its size since the last call, so
// that the caller asks for the width again; always true where the width is
// cheap to ask for (Windows, which sends no signal).
bool TerminalResized();

// True when stdout and stderr write to one and the same file: the same
// terminal, or a file or pipe that both were sent to ("2>&1").
bool StdoutIsStderr();

}  // namespace kestrix::cli
