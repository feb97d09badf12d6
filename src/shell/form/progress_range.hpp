// SPDX-License-Identifier: MIT
#pragma once

// The range and position of the window's progress bar, as the run sets them:
// the minimum stays at or below the maximum (setting one past the other moves
// the other along), the position stays between them, and a step stops at the
// maximum. An empty range (minimum = maximum) shows as an empty bar. Both
// windows' bars keep their values in one of these.

#include <algorithm>

namespace kestrix::shell {

struct ProgressRange {
  int minimum = 0;
  int maximum = 100;
  int position = 0;

  void SetMinimum(int value) {
    minimum = value;
    maximum = std::max(maximum, minimum);
    position = std::clamp(position, minimum, maximum);
  }
  void SetMaximum(int value) {
    maximum = value;
    minimum = std::min(minimum, maximum);
    position = std::clamp(position, minimum, maximum);
  }
  void SetPosition(int value) { position = std::clamp(value, minimum, maximum); }
  void Step() {
    if (position < maximum) ++position;
  }
  bool Empty() const { return minimum == maximum; }
};

}  // namespace kestrix::shell
