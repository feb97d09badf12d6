// SPDX-License-Identifier: MIT
// The progress bar of kvq verify and kvq extract, drawn on stderr at most every 100 ms
// and cleared at the end.
#include "cli/read_progress.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/progress_bar.hpp"
#include "platform/terminal.hpp"

namespace kestrix::cli {

namespace {

bool TermIsDumb() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string(term) == "dumb";
}

}  // namespace

ReadProgress::ReadProgress(bool quiet)
    : bar_(!quiet && TerminalColumns(STDERR_FILENO) > 0 && !TermIsDumb()) {
  if (bar_) {
    columns_ = TerminalColumns(STDERR_FILENO);
    WatchTerminalSize();
  }
}

ReadProgress::~ReadProgress() { Clear(); }

// Leaves drawn_ alone, so a line still on screen from an earlier stage is padded over by the first
// draw.
void ReadProgress::Begin(size_t packages, uint64_t bytes) {
  position_ = 0;
  maximum_ = packages;
  bytes_done_ = 0;
  bytes_total_ = bytes;
  start_ = std::chrono::steady_clock::now();
  Draw(true);
}

void ReadProgress::Step(uint64_t bytes) {
  ++position_;
  bytes_done_ += bytes;
  Draw(false);
}

void ReadProgress::Draw(bool now) {
  // A stage of no packages draws nothing.
  if (!bar_ || maximum_ == 0) return;
  const auto time = std::chrono::steady_clock::now();
  // The 100 ms limit gives way for a stage's start, for its last package, so that the full count
  // shows, and after Clear(), whose zero drawn_ brings the bar back at the next step.
  if (!now && drawn_ > 0 && position_ < maximum_ && time - last_draw_ < std::chrono::milliseconds(100)) return;
  if (TerminalResized()) columns_ = TerminalColumns(STDERR_FILENO);
  ProgressFigures figures;
  figures.position = static_cast<int>(position_);
  figures.maximum = static_cast<int>(maximum_);
  figures.bytes_done = bytes_done_;
  figures.bytes_total = bytes_total_;
  figures.seconds = std::chrono::duration<double>(time - start_).count();
  const std::string line = ProgressLine(figures, columns_);
  // Spaces wipe the tail of a longer old line: 40 characters, then 37, gives 3 spaces. The second
  // write leaves the cursor right after the text.
  std::cerr << "\r" << line << std::string(drawn_ > line.size() ? drawn_ - line.size() : 0, ' ') << "\r" << line
            << std::flush;
  drawn_ = line.size();
  last_draw_ = time;
}

// Zeroing drawn_ makes a repeated call, such as the destructor's, write nothing.
void ReadProgress::Clear() {
  if (drawn_ == 0) return;
  std::cerr << "\r" << std::string(drawn_, ' ') << "\r" << std::flush;
  drawn_ = 0;
}

}  // namespace kestrix::cli
