// SPDX-License-Identifier: MIT
// Centring a window's frame on its screen's work area, and again for its first second as
// the window manager's frame becomes known.
#include "shell/qt/screen_centre.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <cstdlib>

#include <xcb/xcb.h>

namespace kestrix::shell {

namespace {

// The frame's extents as an X11 window manager has set them on `window`
// (_NET_FRAME_EXTENTS: left, right, top, bottom); none where there are none
// or the platform is not X11.
QMargins X11FrameExtents(const QWidget& window) {
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || !window.testAttribute(Qt::WA_WState_Created)) return {};
  xcb_connection_t* connection = x11->connection();
  static const xcb_atom_t extents_atom = [connection] {
    constexpr char kName[] = "_NET_FRAME_EXTENTS";
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof kName - 1, kName), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }();
  if (extents_atom == XCB_ATOM_NONE) return {};
  const auto id = static_cast<xcb_window_t>(window.winId());
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, id, extents_atom, XCB_ATOM_CARDINAL, 0, 4), nullptr);
  QMargins extents;
  if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
    const auto* value = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    extents = QMargins(static_cast<int>(value[0]), static_cast<int>(value[2]), static_cast<int>(value[1]),
                       static_cast<int>(value[3]));
  }
  std::free(reply);
  return extents;
}

// The frame's margins as now known: none before the window is framed. Qt
// may miss the frame that the window manager put round the window, and
// then reports none; the window manager's own word is asked then.
QMargins FrameMargins(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  const QRect client = window.geometry();
  const QMargins margins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                         frame.bottom() - client.bottom());
  return margins.isNull() ? X11FrameExtents(window) : margins;
}

// Where the frame's top-left corner goes to centre it on the work area.
QPoint CentredFramePlace(const QWidget& window, const QMargins& margins) {
  const QScreen* screen = window.screen();
  if (screen == nullptr) return window.frameGeometry().topLeft();
  const QRect area = screen->availableGeometry();
  const QSize frame = window.size().grownBy(margins);
  return {area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2};
}

// QWidget::move places a window's frame, not its client area.
void MoveFrameToCentre(QWidget& window, const QMargins& margins) { window.move(CentredFramePlace(window, margins)); }

// Watches the window for its first second: whenever its frame is known and
// not where the centre puts it, it is centred again. A window manager
// frames a window, and answers a move, in its own time: a move asked for
// before the frame was known, and answered after the later one, would
// otherwise leave the frame where the unframed window belonged (9 pixels
// too high under IceWM, in some launches). A user cannot drag a window
// that soon; the watch gives up after a few tries, should a window manager
// keep the window elsewhere.
class FrameWatch : public QObject {
 public:
  explicit FrameWatch(QWidget& window) : QObject(&window), window_(&window) {
    window.installEventFilter(this);
    // Being framed moves no client area, so Qt may report no event for it:
    // the frame is also looked at every few milliseconds.
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this] { Check(); });
    poll->start(kPollMilliseconds);
    QTimer::singleShot(kWatchMilliseconds, this, [this] { Finish(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && (event->type() == QEvent::Paint || event->type() == QEvent::Move)) Check();
    return false;
  }

 private:
  static constexpr int kWatchMilliseconds = 1000;
  static constexpr int kPollMilliseconds = 40;
  static constexpr int kMostMoves = 5;

  void Check() {
    if (window_ == nullptr) return;
    const QMargins margins = FrameMargins(*window_);
    if (margins.isNull()) return;
    const QPoint frame_place = window_->geometry().topLeft() - QPoint(margins.left(), margins.top());
    if (frame_place == CentredFramePlace(*window_, margins)) return;
    if (++moves_ > kMostMoves) return Finish();
    MoveFrameToCentre(*window_, margins);
  }

  void Finish() {
    if (window_ != nullptr) window_->removeEventFilter(this);
    deleteLater();
  }

  QPointer<QWidget> window_;
  int moves_ = 0;
};

}  // namespace

void CentreOnWorkArea(QWidget& window) {
  MoveFrameToCentre(window, FrameMargins(window));
  new FrameWatch(window);
}

}  // namespace kestrix::shell
