// SPDX-License-Identifier: MIT
#pragma once

// Centring a window, frame and all, on the work area of its screen (the
// screen less the task bars).
//
// Before a window manager has framed a window, Qt knows only its client
// area, so a window centred at its first show sits too high by half its
// caption bar. CentreOnWorkArea centres what is known now and, for the
// window's first second, centres the frame again whenever it is known and
// found elsewhere (the window manager frames the window, and answers moves,
// in its own time). GUI thread only.

class QWidget;

namespace kestrix::shell {

void CentreOnWorkArea(QWidget& window);

}  // namespace kestrix::shell
