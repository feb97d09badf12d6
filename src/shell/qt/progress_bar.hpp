// SPDX-License-Identifier: MIT
#pragma once

// The run's progress indicator: a horizontal bar with a continuous fill and no
// text. It keeps the range and the position exactly as the run set them, also
// an empty range (minimum = maximum), which it shows as an empty bar where a
// plain QProgressBar would show a busy animation.

#include <QElapsedTimer>
#include <QProgressBar>

#include "shell/form/progress_range.hpp"

namespace kestrix::shell {

class ProgressBar : public QProgressBar {
  Q_OBJECT

 public:
  explicit ProgressBar(QWidget* parent = nullptr);

  int Minimum() const { return range_.minimum; }
  int Maximum() const { return range_.maximum; }
  int Position() const { return range_.position; }

  // Setting the minimum above the maximum raises the maximum to it, and the
  // other way round; the position stays inside the range.
  void SetMinimum(int minimum);
  void SetMaximum(int maximum);
  void SetPosition(int position);
  // Advances the position by one, stopping at the maximum.
  void Step();

 private:
  // A run may step the bar thousands of times a second, when packages come
  // out of memory, and every change the bar shows repaints it at once. The
  // bar shows the newest range and position at most every kRefreshMs, and
  // always the last: a change that comes sooner is shown when that time is up.
  static constexpr int kRefreshMs = 25;

  void Show();
  void ShowNow();

  ProgressRange range_;
  QElapsedTimer shown_;
  bool show_pending_ = false;
};

}  // namespace kestrix::shell
