// SPDX-License-Identifier: MIT
// The window's font, "Tahoma": Wine's copy registered where the system has none, with
// Windows' line metrics, and a font made to fit a label's width.
#include "shell/qt/window_font.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QtEndian>
#include <cmath>

namespace kestrix::shell {

namespace {

// Where Debian's fonts-wine puts its Tahoma.
constexpr const char* kWineTahomaFiles[] = {
    "/usr/share/wine/fonts/tahoma.ttf",
    "/usr/share/fonts/truetype/wine/tahoma.ttf",
};

bool HasTahoma() { return QFontDatabase::families().contains(QString::fromLatin1(kWindowFontFamily)); }

// The offset and length of the table `tag` in a TrueType font, or an offset
// of 0 when the font has none (or a damaged directory).
struct Table {
  qsizetype offset = 0;
  qsizetype length = 0;
};
Table FindTable(const QByteArray& font, const char* tag) {
  if (font.size() < 12) return {};
  const int tables = qFromBigEndian<quint16>(font.constData() + 4);
  for (int i = 0; i < tables; ++i) {
    const qsizetype record = 12 + 16 * static_cast<qsizetype>(i);
    if (record + 16 > font.size()) return {};
    if (font.mid(record, 4) != QByteArray(tag, 4)) continue;
    const Table table{qFromBigEndian<quint32>(font.constData() + record + 8),
                      qFromBigEndian<quint32>(font.constData() + record + 12)};
    if (table.offset <= 0 || table.offset + table.length > font.size()) return {};
    return table;
  }
  return {};
}

// Windows lays Tahoma out by its ascent and descent for Windows (usWinAscent,
// usWinDescent of the OS/2 table), each rounded at the pixel size: 12 + 2 =
// 14 pixels at 12 pixels, 16 + 3 = 19 at 16, the heights of the labels sized
// to their text. Wine's Tahoma draws these sizes from bitmap strikes whose
// own line metrics are 2 to 3 pixels smaller (10 + 2 at 12 pixels), which Qt
// takes for the font's: lines of the log would be 12 pixels apart instead of
// 14. The copy given to the application carries Windows' figures in each
// strike; the glyphs stay as they are.
void UseWindowsLineMetrics(QByteArray& font) {
  const Table head = FindTable(font, "head");
  const Table os2 = FindTable(font, "OS/2");
  const Table strikes = FindTable(font, "EBLC");
  if (head.length < 20 || os2.length < 78 || strikes.length < 8) return;
  const double units_per_em = qFromBigEndian<quint16>(font.constData() + head.offset + 18);
  const double win_ascent = qFromBigEndian<quint16>(font.constData() + os2.offset + 74);
  const double win_descent = qFromBigEndian<quint16>(font.constData() + os2.offset + 76);
  if (units_per_em <= 0) return;
  // Each strike's record is 48 bytes: its horizontal line metrics begin with
  // the ascender and the descender (signed bytes) at 16; its vertical size in
  // pixels per em is at 45.
  const quint32 count = qFromBigEndian<quint32>(font.constData() + strikes.offset + 4);
  for (quint32 i = 0; i < count; ++i) {
    const qsizetype record = strikes.offset + 8 + 48 * static_cast<qsizetype>(i);
    if (record + 48 > strikes.offset + strikes.length) return;
    const double pixels = static_cast<unsigned char>(font.at(record + 45));
    font[record + 16] = static_cast<char>(std::lround(win_ascent * pixels / units_per_em));
    font[record + 17] = static_cast<char>(-std::lround(win_descent * pixels / units_per_em));
  }
}

bool RegisterWineTahoma(const char* path) {
  QFile file(QString::fromLatin1(path));
  if (!file.open(QIODevice::ReadOnly)) return false;
  QByteArray font = file.readAll();
  UseWindowsLineMetrics(font);
  return QFontDatabase::addApplicationFontFromData(font) >= 0 && HasTahoma();
}

}  // namespace

bool RegisterWindowFont() {
  if (HasTahoma()) return true;
  for (const char* file : kWineTahomaFiles) {
    if (RegisterWineTahoma(file)) return true;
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
  int pixel_size = QFontInfo(font).pixelSize();
  while (pixel_size > kSmallest && QFontMetrics(font).horizontalAdvance(text) > width) {
    font.setPixelSize(--pixel_size);
  }
  return font;
}

}  // namespace kestrix::shell
