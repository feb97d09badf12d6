// SPDX-License-Identifier: MIT
// The mouse-only push button's window class in Win32: its painting, its folder picture and
// its click, made of a press and a release over it.
#include "shell/win32/speed_button.hpp"

#include <string>

#include "shell/win32/layout.hpp"

namespace kestrix::shell::win32 {

namespace {

struct ButtonState {
  HFONT font = nullptr;
  bool tracking = false;  // the left button went down over it
  bool pressed = false;   // drawn sunken: tracking, and the pointer over it
};

ButtonState* StateOf(HWND button) { return reinterpret_cast<ButtonState*>(GetWindowLongPtrW(button, GWLP_USERDATA)); }

void NotifyClick(HWND button) {
  const int id = GetDlgCtrlID(button);
  SendMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

// The open-folder picture in a 16 x 16 box at `left`, `top`, scaled by
// `scale` / 96: the back of the folder with its tab, and the front flap
// tilted open towards the viewer.
void DrawFolder(HDC dc, int left, int top, int scale, bool enabled) {
  const auto at = [&](int x, int y) { return POINT{left + MulDiv(x, scale, 96), top + MulDiv(y, scale, 96)}; };
  const COLORREF outline = enabled ? RGB(0x40, 0x30, 0x00) : GetSysColor(COLOR_GRAYTEXT);
  const COLORREF back = enabled ? RGB(0xC8, 0x9B, 0x2C) : GetSysColor(COLOR_BTNFACE);
  const COLORREF front = enabled ? RGB(0xFF, 0xD8, 0x5A) : GetSysColor(COLOR_BTNFACE);
  HPEN pen = CreatePen(PS_SOLID, 1, outline);
  HBRUSH back_brush = CreateSolidBrush(back);
  HBRUSH front_brush = CreateSolidBrush(front);
  HGDIOBJ old_pen = SelectObject(dc, pen);
  HGDIOBJ old_brush = SelectObject(dc, back_brush);
  const POINT back_shape[] = {at(0, 3), at(1, 2), at(5, 2), at(6, 3), at(12, 3), at(12, 13), at(0, 13)};
  Polygon(dc, back_shape, 7);
  SelectObject(dc, front_brush);
  const POINT front_shape[] = {at(3, 7), at(15, 7), at(12, 13), at(0, 13)};
  Polygon(dc, front_shape, 4);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  DeleteObject(front_brush);
  DeleteObject(back_brush);
  DeleteObject(pen);
}

void Paint(HWND button, const ButtonState& state) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(button, &paint);
  RECT area;
  GetClientRect(button, &area);
  FillRect(dc, &area, GetSysColorBrush(COLOR_BTNFACE));
  DrawEdge(dc, &area, state.pressed ? (BDR_SUNKENOUTER | BDR_SUNKENINNER) : EDGE_RAISED, BF_RECT);
  const bool enabled = IsWindowEnabled(button) != FALSE;
  // Pressed, the face moves down and right by one pixel.
  const int shift = state.pressed ? 1 : 0;
  if ((GetWindowLongPtrW(button, GWL_STYLE) & kSpeedButtonFolderPicture) != 0) {
    const int scale = static_cast<int>(GetDpiForWindow(button));
    const int side = MulDiv(16, scale, 96);
    DrawFolder(dc, (area.right - side) / 2 + shift, (area.bottom - side) / 2 + shift, scale, enabled);
  } else {
    const int length = GetWindowTextLengthW(button);
    std::wstring caption(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(button, caption.data(), length + 1);
    caption.resize(static_cast<size_t>(length));
    HGDIOBJ old_font = SelectObject(dc, state.font ? state.font : GetStockObject(DEFAULT_GUI_FONT));
    SIZE extent{};
    GetTextExtentPoint32W(dc, caption.c_str(), length, &extent);
    const int x = (area.right - extent.cx) / 2 + shift;
    const int y = (area.bottom - extent.cy) / 2 + shift;
    SetBkMode(dc, TRANSPARENT);
    if (enabled) {
      SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
      TextOutW(dc, x, y, caption.c_str(), length);
    } else {
      // Embossed: the caption in the highlight colour, and over it, one
      // pixel up and left, in the shadow colour.
      SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
      TextOutW(dc, x + 1, y + 1, caption.c_str(), length);
      SetTextColor(dc, GetSysColor(COLOR_BTNSHADOW));
      TextOutW(dc, x, y, caption.c_str(), length);
    }
    SelectObject(dc, old_font);
  }
  EndPaint(button, &paint);
}

bool PointerOver(HWND button, LPARAM position) {
  RECT area;
  GetClientRect(button, &area);
  const POINT point{static_cast<short>(LOWORD(position)), static_cast<short>(HIWORD(position))};
  return PtInRect(&area, point) != FALSE;
}

void SetPressed(HWND button, ButtonState& state, bool pressed) {
  if (state.pressed == pressed) return;
  state.pressed = pressed;
  InvalidateRect(button, nullptr, FALSE);
}

LRESULT CALLBACK ButtonProc(HWND button, UINT message, WPARAM wparam, LPARAM lparam) {
  ButtonState* state = StateOf(button);
  // Disabled, it ignores the mouse entirely, also input sent to it directly.
  if (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST && !IsWindowEnabled(button)) return 0;
  switch (message) {
    case WM_NCCREATE:
      SetWindowLongPtrW(button, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new ButtonState));
      break;
    case WM_NCDESTROY:
      delete state;
      SetWindowLongPtrW(button, GWLP_USERDATA, 0);
      break;
    case WM_SETFONT:
      state->font = reinterpret_cast<HFONT>(wparam);
      if (LOWORD(lparam) != 0) InvalidateRect(button, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(state->font);
    case WM_GETDLGCODE:
      // Never a tab stop, never a default button.
      return DLGC_STATIC;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      SetCapture(button);
      state->tracking = true;
      SetPressed(button, *state, true);
      return 0;
    case WM_MOUSEMOVE:
      if (state->tracking) SetPressed(button, *state, PointerOver(button, lparam));
      return 0;
    case WM_LBUTTONUP: {
      if (!state->tracking) return 0;
      const bool over = PointerOver(button, lparam);
      state->tracking = false;
      SetPressed(button, *state, false);
      ReleaseCapture();
      if (over) NotifyClick(button);
      return 0;
    }
    case WM_CAPTURECHANGED:
      state->tracking = false;
      SetPressed(button, *state, false);
      return 0;
    case BM_CLICK:
      if (IsWindowEnabled(button)) NotifyClick(button);
      return 0;
    case WM_ENABLE:
      if (wparam == FALSE && state->tracking) ReleaseCapture();
      InvalidateRect(button, nullptr, FALSE);
      return 0;
    case WM_SETTEXT:
      InvalidateRect(button, nullptr, FALSE);
      break;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      Paint(button, *state);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(button, message, wparam, lparam);
}

}  // namespace

void RegisterSpeedButtonClass(HINSTANCE instance) {
  WNDCLASSEXW button_class{};
  button_class.cbSize = sizeof button_class;
  button_class.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  button_class.lpfnWndProc = ButtonProc;
  button_class.hInstance = instance;
  button_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  button_class.lpszClassName = kSpeedButtonClass;
  RegisterClassExW(&button_class);
}

}  // namespace kestrix::shell::win32
