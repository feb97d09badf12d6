// SPDX-License-Identifier: MIT
// The run's progress bar in Qt: the range and position kept exactly as the run set them,
// the newest of them shown at most every 25 ms.
#include "shell/qt/progress_bar.hpp"

#include <QTimer>

namespace kestrix::shell {

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
  setOrientation(Qt::Horizontal);
  setTextVisible(false);
  setFocusPolicy(Qt::NoFocus);
  Show();
}

void ProgressBar::SetMinimum(int minimum) {
  range_.SetMinimum(minimum);
  Show();
}

void ProgressBar::SetMaximum(int maximum) {
  range_.SetMaximum(maximum);
  Show();
}

void ProgressBar::SetPosition(int position) {
  range_.SetPosition(position);
  Show();
}

void ProgressBar::Step() {
  range_.Step();
  Show();
}

void ProgressBar::Show() {
  if (show_pending_) return;
  const qint64 since = shown_.isValid() ? shown_.elapsed() : kRefreshMs;
  if (since >= kRefreshMs) {
    ShowNow();
    return;
  }
  show_pending_ = true;
  QTimer::singleShot(static_cast<int>(kRefreshMs - since), this, [this] {
    show_pending_ = false;
    ShowNow();
  });
}

void ProgressBar::ShowNow() {
  shown_.start();
  if (range_.Empty()) {
    setRange(0, 1);
    setValue(0);
  } else {
    setRange(range_.minimum, range_.maximum);
    setValue(range_.position);
  }
}

}  // namespace kestrix::shell
