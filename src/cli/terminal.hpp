#pragma once

// What kvq needs to know about the terminal it writes to: one implementation
// per system (terminal_posix.cpp, terminal_windows.cpp), chosen by CMake.

#include <atomic>

namespace kestrix::cli {

// The width in columns of the terminal that `descriptor` writes to, or 0
// when it writes to no terminal (a file, a pipe). A terminal that does not
// tell its width counts as 80 columns.
int TerminalColumns(int descriptor);

// Sets `*resized` whenever the terminal changes its size (SIGWINCH), so that
// the caller asks for the width again. Does nothing where the width is cheap
// to ask for every time (Windows). Call once.
void WatchTerminalSize(std::atomic<bool>* resized);

// True when stdout and stderr write to one and the same file: the same
// terminal, or a file or pipe that both were sent to ("2>&1").
bool StdoutIsStderr();

}  // namespace kestrix::cli
