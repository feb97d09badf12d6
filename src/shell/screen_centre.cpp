// SPDX-License-Identifier: MIT
#include "shell/screen_centre.hpp"

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>

namespace kestrix::shell {

namespace {

// The frame's margins as now known: none before the window is framed.
QMargins FrameMargins(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  const QRect client = window.geometry();
  return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
          frame.bottom() - client.bottom()};
}

void MoveFrameToCentre(QWidget& window, const QMargins& margins) {
  const QScreen* screen = window.screen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize frame = window.size().grownBy(margins);
  // QWidget::move places a window's frame, not its client area.
  window.move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
}

// Watches the window's paints until its frame is known, centres it again
// when the frame differs from the one it was centred with, and goes.
class FrameWatch : public QObject {
 public:
  FrameWatch(QWidget& window, const QMargins& centred_with)
      : QObject(&window), window_(&window), centred_with_(centred_with) {
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Paint) {
      const QMargins margins = FrameMargins(*window_);
      if (!margins.isNull()) {
        if (margins != centred_with_) MoveFrameToCentre(*window_, margins);
        window_->removeEventFilter(this);
        deleteLater();
      }
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
  QMargins centred_with_;
};

}  // namespace

void CentreOnWorkArea(QWidget& window) {
  const QMargins margins = FrameMargins(window);
  MoveFrameToCentre(window, margins);
  new FrameWatch(window, margins);
}

}  // namespace kestrix::shell
