/*
 * Makes one font family available to Qt and builds fonts of it in pixel sizes. Registration has to
 * come before any measuring, because FittingFont looks at the family Qt really resolves and
 * shrinks only a substitute.
 */
#include "shell/window_font.hpp"

#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

namespace kestrix::shell {

namespace {

// Where Debian's fonts-wine puts its Tahoma.
constexpr const char* kWineTahomaFiles[] = {
    "/usr/share/wine/fonts/tahoma.ttf",
    "/usr/share/fonts/truetype/wine/tahoma.ttf",
};

bool HasTahoma() { return QFontDatabase::families().contains(QString::fromLatin1(kWindowFontFamily)); }

}  // namespace

bool RegisterWindowFont() {
  if (HasTahoma()) return true;
  for (const char* file : kWineTahomaFiles) {
    if (!QFileInfo::exists(QString::fromLatin1(file))) continue;
    // A file that loads may still bring another family, so the lookup decides, not the load alone.
    if (QFontDatabase::addApplicationFont(QString::fromLatin1(file)) >= 0 && HasTahoma()) return true;
  }
  return false;
}

QFont WindowFont(int pixel_size) {
  QFont font(QString::fromLatin1(kWindowFontFamily));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixel_size);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

QFont FittingFont(QFont font, const QString& text, int width) {
  constexpr int kSmallest = 8;
  // The layout is Tahoma's: in Tahoma the texts fit as they are.
  if (QFontInfo(font).family() == QString::fromLatin1(kWindowFontFamily)) return font;
  // QFontInfo gives the size in use. A text still too wide at 8 pixels is returned at 8,
  // overflowing.
  int pixel_size = QFontInfo(font).pixelSize();
  while (pixel_size > kSmallest && QFontMetrics(font).horizontalAdvance(text) > width) {
    font.setPixelSize(--pixel_size);
  }
  return font;
}

}  // namespace kestrix::shell
