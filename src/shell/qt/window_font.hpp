// SPDX-License-Identifier: MIT
#pragma once

// The window's font, "Tahoma". Systems without it (fontconfig does not scan
// Wine's font folder) get Wine's tahoma.ttf from Debian's fonts-wine,
// registered with the application; without that file the font falls back
// quietly to the default sans-serif font.

#include <QFont>

namespace kestrix::shell {

inline constexpr const char* kWindowFontFamily = "Tahoma";

// Registers Wine's Tahoma, with the line heights Windows gives Tahoma, when
// the system has no Tahoma. Call once, after the application object exists.
// Returns true when "Tahoma" is available.
bool RegisterWindowFont();

// "Tahoma" at the given character height in pixels, regular.
QFont WindowFont(int pixel_size);

// `font` when it is Tahoma; a fallback font a pixel smaller at a time (down to
// 8 pixels) until `text` fits into `width` pixels. The window's labels are
// sized to their texts in Tahoma; a fallback font is wider and would cut them.
QFont FittingFont(QFont font, const QString& text, int width);

}  // namespace kestrix::shell
