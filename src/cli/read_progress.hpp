// SPDX-License-Identifier: MIT
#pragma once

// The progress bar of the commands that read a container back (verify,
// extract): the same line as pack's, on stderr when that is a terminal.

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrix::cli {

class ReadProgress {
 public:
  // Draws nothing with `quiet`, when stderr is no terminal, or with TERM=dumb.
  explicit ReadProgress(bool quiet);
  ~ReadProgress();
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;

  // A stage of `packages` packages of `bytes` bytes in all begins.
  void Begin(size_t packages, uint64_t bytes);
  // One more package of `bytes` bytes is done.
  void Step(uint64_t bytes);
  // Takes the bar off the screen, so that a message can be written.
  void Clear();

 private:
  void Draw(bool now);

  bool bar_;
  int columns_ = 0;
  size_t drawn_ = 0;
  size_t position_ = 0;
  size_t maximum_ = 0;
  uint64_t bytes_done_ = 0;
  uint64_t bytes_total_ = 0;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace kestrix::cli
