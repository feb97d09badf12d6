/*
 * Keeps its own range and position and passes them to QProgressBar at a limited rate. The setters
 * restore minimum <= position <= maximum, then call Show, which draws at once or leaves it to one
 * timer.
 */
#include "shell/progress_bar.hpp"

#include <QTimer>
#include <algorithm>

namespace kestrix::shell {

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
  setOrientation(Qt::Horizontal);
  setTextVisible(false);
  setFocusPolicy(Qt::NoFocus);
  Show();
}

void ProgressBar::SetMinimum(int minimum) {
  minimum_ = minimum;
  maximum_ = std::max(maximum_, minimum_);
  position_ = std::clamp(position_, minimum_, maximum_);
  Show();
}

void ProgressBar::SetMaximum(int maximum) {
  maximum_ = maximum;
  minimum_ = std::min(minimum_, maximum_);
  position_ = std::clamp(position_, minimum_, maximum_);
  Show();
}

void ProgressBar::SetPosition(int position) {
  position_ = std::clamp(position, minimum_, maximum_);
  Show();
}

void ProgressBar::Step() {
  if (position_ < maximum_) ++position_;
  Show();
}

void ProgressBar::Show() {
  // The waiting draw reads the fields when it fires, so it includes this change.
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
  // QProgressBar shows a busy indicator for the range 0 to 0, so an empty range is drawn as 0 of
  // 1.
  if (minimum_ == maximum_) {
    setRange(0, 1);
    setValue(0);
  } else {
    setRange(minimum_, maximum_);
    setValue(position_);
  }
}

}  // namespace kestrix::shell
