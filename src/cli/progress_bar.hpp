// SPDX-License-Identifier: MIT
#pragma once

// The text of kvq's progress bar: one line that fits the terminal.

#include <cstdint>
#include <string>

namespace kestrix::cli {

// Where a stage of the run stands.
struct ProgressFigures {
  int position = 0;  // packages done
  int maximum = 0;   // packages in all
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  double seconds = 0;  // since the stage began
};

// "[#####.....] 12/340 packages, 15.2/120.0 MiB, 4.5 MiB/s, 0:27 left",
// at most `columns` - 1 characters long (the last column stays free, as some
// terminals wrap there). Where the terminal is narrow the rate goes first,
// then the time left, the bytes and the bar itself; the package count stays
// (cut at the width if even that is too long). The rate and time left
// appear once the stage has run half a second and moved some bytes.
// Thread-safe.
std::string ProgressLine(const ProgressFigures& figures, int columns);

// "0 B", "999 B", "1.0 KiB", "15.2 MiB", "2.0 GiB".
std::string ByteText(uint64_t bytes);

}  // namespace kestrix::cli
