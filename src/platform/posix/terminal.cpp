// SPDX-License-Identifier: MIT
// kvq's terminal on POSIX: its width from TIOCGWINSZ, its resizing from SIGWINCH.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/terminal.hpp"

namespace kestrix::cli {

namespace {

// Tells the width of a terminal, whether it was resized, and whether both output streams lead to
// the same place. WatchTerminalSize must run before TerminalResized can report anything.
constexpr int kUnknownWidth = 80;
std::atomic<bool> resized{false};

}  // namespace

int TerminalColumns(int descriptor) {
  if (!isatty(descriptor)) return 0;
  winsize size{};
  if (ioctl(descriptor, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUnknownWidth;
  return size.ws_col;
}

void WatchTerminalSize() {
  struct sigaction action {};
  action.sa_handler = [](int) { resized = true; };
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, nullptr);
}

// Reads and clears in one step, so no resize between the two is lost; several since the last call
// count as one.
bool TerminalResized() { return resized.exchange(false); }

bool StdoutIsStderr() {
  struct stat out {}, err {};
  return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
         out.st_ino == err.st_ino;
}

}  // namespace kestrix::cli
