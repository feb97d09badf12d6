// SPDX-License-Identifier: MIT
#pragma once

// A mouse-only push button: raised, its caption centred, drawn sunken while
// pressed, its caption embossed when disabled. It takes no keyboard focus and
// has no shortcut. Disabled, it ignores the mouse entirely. With a picture
// it shows the picture in place of the caption (greyed when disabled).

#include <QAbstractButton>
#include <QPixmap>

namespace kestrix::shell {

class SpeedButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit SpeedButton(const QString& caption, QWidget* parent = nullptr);

  void SetPicture(const QPixmap& picture);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Keys go to the parent: the button is operated with the mouse only.
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void PaintEdges(QPainter& painter) const;
  void PaintCaption(QPainter& painter) const;

  QPixmap picture_;
};

}  // namespace kestrix::shell
