// SPDX-License-Identifier: MIT
// The mouse-only push button in Qt: its raised or sunken edges and its caption or picture,
// drawn by hand.
#include "shell/qt/speed_button.hpp"

#include <QPainter>
#include <QStyle>

namespace kestrix::shell {

SpeedButton::SpeedButton(const QString& caption, QWidget* parent) : QAbstractButton(parent) {
  setText(caption);
  setFocusPolicy(Qt::NoFocus);
}

void SpeedButton::SetPicture(const QPixmap& picture) {
  picture_ = picture;
  update();
}

QSize SpeedButton::sizeHint() const { return {81, 49}; }

void SpeedButton::keyPressEvent(QKeyEvent* event) { QWidget::keyPressEvent(event); }

void SpeedButton::keyReleaseEvent(QKeyEvent* event) { QWidget::keyReleaseEvent(event); }

void SpeedButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Button));
  PaintEdges(painter);
  PaintCaption(painter);
}

// The classic two-line edge, as the system draws a raised button: outside a
// light grey (the 3-D light colour) above and left and the darkest shadow
// below and right, inside white and the shadow. Held down, the sunken edge:
// outside the shadow and white, inside the darkest shadow and the light
// grey. The outer light grey is what shows a browse button's left edge
// against the white field it sits in.
void SpeedButton::PaintEdges(QPainter& painter) const {
  // The edges look the same whether the button is enabled or not.
  const auto colour = [this](QPalette::ColorRole role) { return palette().color(QPalette::Active, role); };
  const int right = rect().right();
  const int bottom = rect().bottom();
  const auto edge = [&](int inset, const QColor& top_left, const QColor& bottom_right) {
    painter.setPen(top_left);
    painter.drawLine(inset, inset, right - inset, inset);
    painter.drawLine(inset, inset, inset, bottom - inset);
    painter.setPen(bottom_right);
    painter.drawLine(inset, bottom - inset, right - inset, bottom - inset);
    painter.drawLine(right - inset, inset, right - inset, bottom - inset);
  };
  if (isDown()) {
    edge(0, colour(QPalette::Dark), colour(QPalette::Light));
    edge(1, colour(QPalette::Shadow), colour(QPalette::Midlight));
  } else {
    edge(0, colour(QPalette::Midlight), colour(QPalette::Shadow));
    edge(1, colour(QPalette::Light), colour(QPalette::Dark));
  }
}

void SpeedButton::PaintCaption(QPainter& painter) const {
  const auto colour = [this](QPalette::ColorRole role) { return palette().color(QPalette::Active, role); };
  QRect area = rect();
  if (isDown()) area.translate(1, 1);
  if (!picture_.isNull()) {
    const QPixmap shown = isEnabled() ? picture_
                                      : style()->generatedIconPixmap(QIcon::Disabled, picture_, nullptr);
    const QSize size = shown.deviceIndependentSize().toSize();
    painter.drawPixmap(QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, size, area), shown);
    return;
  }
  painter.setFont(font());
  if (isEnabled()) {
    painter.setPen(colour(QPalette::ButtonText));
    painter.drawText(area, Qt::AlignCenter, text());
  } else {
    // Embossed: a light copy one pixel down and right under a dark one.
    painter.setPen(colour(QPalette::Light));
    painter.drawText(area.translated(1, 1), Qt::AlignCenter, text());
    painter.setPen(colour(QPalette::Dark));
    painter.drawText(area, Qt::AlignCenter, text());
  }
}

}  // namespace kestrix::shell
