// SPDX-License-Identifier: MIT
// The main window in Win32: its controls made and laid out per monitor's dpi, its messages,
// dialogs and drops, and each of FormView's calls carried out on its controls.
#include "shell/win32/form.hpp"

#include <commctrl.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <tuple>
#include <utility>

#include "platform/windows/wide_path.hpp"
#include "shell/win32/layout.hpp"
#include "shell/win32/speed_button.hpp"

namespace kestrix::shell::win32 {

namespace {

// A call of the run, posted from its worker: LPARAM holds a
// std::function<void()>* that the window proc runs and deletes.
constexpr UINT kRunCallMessage = WM_APP + 1;
constexpr UINT_PTR kTimer1 = 1;
constexpr UINT kTimer1Interval = 1000;
constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT | WS_EX_ACCEPTFILES;

std::wstring WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(std::max(copied, 0)));
  return text;
}

bool IsFolder(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string FolderOf(const std::string& path) {
  return Narrow(std::filesystem::path(Widen(path)).parent_path().wstring());
}

// The path field's frame: a white box with a flat one-pixel border that
// holds the text box and, at its right end, the browse button. What its
// children say goes on to the window.
LRESULT CALLBACK PathFieldProc(HWND frame, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      return SendMessageW(GetParent(frame), message, wparam, lparam);
    case WM_SIZE: {
      const int width = LOWORD(lparam), height = HIWORD(lparam);
      const int dpi = static_cast<int>(GetDpiForWindow(frame));
      const int button = MulDiv(kBrowseButtonWidth, dpi, 96);
      const int inset = MulDiv(2, dpi, 96);
      const int id = GetDlgCtrlID(frame);
      SetWindowPos(GetDlgItem(frame, id + 1), nullptr, inset, inset, std::max(width - button - inset, 0),
                   std::max(height - inset, 0), SWP_NOZORDER | SWP_NOACTIVATE);
      SetWindowPos(GetDlgItem(frame, id + 2), nullptr, width - button, 0, button, height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      return DefWindowProcW(frame, message, wparam, lparam);
  }
}

// The text box of a path field: read-only, and Alt+Down opens the dialog.
LRESULT CALLBACK FieldTextProc(HWND text, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_SYSKEYDOWN && wparam == VK_DOWN) {
    HWND frame = GetParent(text);
    SendMessageW(GetDlgItem(frame, GetDlgCtrlID(frame) + 2), BM_CLICK, 0, 0);
    return 0;
  }
  return DefSubclassProc(text, message, wparam, lparam);
}

// The log: Tab leaves it for the next field instead of staying inside.
LRESULT CALLBACK LogProc(HWND log, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_GETDLGCODE) {
    return DefSubclassProc(log, message, wparam, lparam) & ~(DLGC_WANTTAB | DLGC_WANTALLKEYS);
  }
  return DefSubclassProc(log, message, wparam, lparam);
}

// "Tahoma", `pixels` high (the character height), regular, Western.
HFONT TahomaFont(int pixels) {
  return CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

// The columns in which `text`, drawn with `font` from x 0, leaves ink: from
// `left` to one before `right`. Found by drawing it, as what the system
// measures can differ from what it draws: Wine's Tahoma draws some 10 %
// narrower than its text extent, which put the labels' text off their
// places.
struct Ink {
  int left = 0;
  int right = 0;
};

Ink InkOf(HFONT font, const std::wstring& text) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old_font = SelectObject(dc, font);
  const int length = static_cast<int>(text.size());
  SIZE extent{};
  GetTextExtentPoint32W(dc, text.c_str(), length, &extent);
  const int margin = std::max<int>(extent.cy, 1);
  const int width = extent.cx + 2 * margin;
  const int height = std::max<int>(extent.cy, 1);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  Ink ink{width, -width};
  if (bitmap != nullptr) {
    HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
    const RECT all{0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkMode(dc, TRANSPARENT);
    TextOutW(dc, margin, 0, text.c_str(), length);
    GdiFlush();
    const auto* pixels = static_cast<const uint32_t*>(bits);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if ((pixels[static_cast<size_t>(y) * width + x] & 0xFF) >= 128) continue;
        ink.left = std::min(ink.left, x - margin);
        ink.right = std::max(ink.right, x - margin + 1);
      }
    }
    SelectObject(dc, old_bitmap);
    DeleteObject(bitmap);
  }
  SelectObject(dc, old_font);
  DeleteDC(dc);
  if (ink.right <= ink.left) return {0, extent.cx};
  return ink;
}

void RegisterClasses(HINSTANCE instance, WNDPROC form_proc) {
  RegisterSpeedButtonClass(instance);
  WNDCLASSEXW field{};
  field.cbSize = sizeof field;
  field.lpfnWndProc = PathFieldProc;
  field.hInstance = instance;
  field.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
  field.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  field.lpszClassName = kPathFieldClass;
  RegisterClassExW(&field);
  WNDCLASSEXW form{};
  form.cbSize = sizeof form;
  form.lpfnWndProc = form_proc;
  form.hInstance = instance;
  form.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  form.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  form.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  form.lpszClassName = kFormClass;
  RegisterClassExW(&form);
}

// A COM interface pointer, released when it goes.
template <typename Interface>
struct ComPointer {
  Interface* pointer = nullptr;
  ~ComPointer() {
    if (pointer != nullptr) pointer->Release();
  }
  Interface* operator->() const { return pointer; }
};

// The file system path of the dialog's result; empty when cancelled.
std::wstring ShowDialog(IFileOpenDialog* dialog, HWND owner) {
  if (FAILED(dialog->Show(owner))) return {};
  ComPointer<IShellItem> result;
  if (FAILED(dialog->GetResult(&result.pointer))) return {};
  PWSTR path = nullptr;
  if (FAILED(result->GetDisplayName(SIGDN_FILESYSPATH, &path))) return {};
  std::wstring chosen(path);
  CoTaskMemFree(path);
  return chosen;
}

void StartDialogIn(IFileOpenDialog* dialog, const std::wstring& folder) {
  ComPointer<IShellItem> item;
  if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(&item.pointer)))) {
    dialog->SetFolder(item.pointer);
  }
}

struct WithdrawSearch {
  HWND owner;
  HWND box;
};

BOOL CALLBACK FindQuestionBox(HWND window, LPARAM search_address) {
  auto* search = reinterpret_cast<WithdrawSearch*>(search_address);
  wchar_t class_name[16] = {};
  GetClassNameW(window, class_name, 16);
  if (std::wstring_view(class_name) == L"#32770" && GetWindow(window, GW_OWNER) == search->owner &&
      GetDlgItem(window, IDNO) != nullptr) {
    search->box = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

Win32Form::Win32Form(HINSTANCE instance, std::string program_folder, std::vector<std::string> arguments)
    : instance_(instance),
      behaviour_(std::make_unique<FormBehaviour>(*this, std::move(program_folder), std::move(arguments))) {
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  title_ = Widen(ApplicationTitle(Narrow(program)));
}

Win32Form::~Win32Form() {
  // A run still going is stopped and waited for while the window lives.
  behaviour_.reset();
  if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
  if (window_font_ != nullptr) DeleteObject(window_font_);
  for (HFONT font : label_fonts_) DeleteObject(font);
}

int Win32Form::Run(int show_command) {
  RegisterClasses(instance_, WindowProc);
  window_ = CreateWindowExW(kFormExStyle, kFormClass, kFormCaption, kFormStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                            kClientWidth, kClientHeight, nullptr, nullptr, instance_, this);
  if (window_ == nullptr) return 1;
  CreateControls();
  LayOut(GetDpiForWindow(window_));
  // Centred on the work area of its screen.
  RECT frame, work;
  GetWindowRect(window_, &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  work = monitor.rcWork;
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  SetWindowPos(window_, nullptr, work.left + (work.right - work.left - width) / 2,
               work.top + (work.bottom - work.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(window_, show_command);
  UpdateWindow(window_);
  SetFocus(log_);
  behaviour_->FormShow();

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!IsWindow(window_) || !IsDialogMessageW(window_, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return behaviour_->ExitStatus();
}

void Win32Form::CreateControls() {
  const auto make = [&](DWORD ex_style, const wchar_t* window_class, const wchar_t* text, DWORD style, int id,
                        HWND parent) {
    return CreateWindowExW(ex_style, window_class, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
  };
  // The labels draw their text themselves (DrawLabel), placed by its ink.
  constexpr DWORD kLabel = SS_OWNERDRAW;
  label4_ = make(0, WC_STATICW,
                 L"Generate a single compressed and protected AGK media file from your existing media folder",
                 kLabel, kLabel4, window_);
  label1_ = make(0, WC_STATICW, L"Select Media Root Folder", kLabel, kLabel1, window_);
  label2_ = make(0, WC_STATICW, L"Select Output File", kLabel, kLabel2, window_);
  label3_ = make(0, WC_STATICW, L"Info", kLabel, kLabel3, window_);
  // The log first: the tab order is log, folder field, file field.
  log_ = make(0, WC_EDITW, L"", WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
              kInfoMEM, window_);
  SendMessageW(log_, EM_SETLIMITTEXT, 0, 0);
  SetWindowSubclass(log_, LogProc, 0, 0);
  for (auto [field, id] : {std::pair{&source_folder_, static_cast<int>(kSourceFolder)},
                           std::pair{&output_file_, static_cast<int>(kOutputFile)}}) {
    field->frame = make(WS_EX_CONTROLPARENT, kPathFieldClass, L"", WS_BORDER | WS_CLIPCHILDREN, id, window_);
    field->text = make(0, WC_EDITW, L"", WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY, id + 1, field->frame);
    field->browse = make(0, kSpeedButtonClass, L"", kSpeedButtonFolderPicture, id + 2, field->frame);
    SetWindowSubclass(field->text, FieldTextProc, 0, 0);
  }
  pack_ = make(0, kSpeedButtonClass, L"PACK!", 0, kRxSpeedButton1, window_);
  progress_ = make(0, PROGRESS_CLASSW, L"", PBS_SMOOTH, kPg1, window_);
  ShowProgress();
}

void Win32Form::LayOut(UINT dpi) {
  const auto scale = [dpi](int pixels) { return MulDiv(pixels, static_cast<int>(dpi), 96); };
  HFONT old_window_font = window_font_;
  window_font_ = TahomaFont(scale(kWindowFontPixels));

  RECT frame{0, 0, scale(kClientWidth), scale(kClientHeight)};
  AdjustWindowRectExForDpi(&frame, kFormStyle, FALSE, kFormExStyle, dpi);
  SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  for (const Placement& place : kPlacements) {
    SetWindowPos(GetDlgItem(window_, place.id), nullptr, scale(place.left), scale(place.top), scale(place.width),
                 scale(place.height), SWP_NOZORDER | SWP_NOACTIVATE);
  }
  for (HWND control : {log_, source_folder_.text, output_file_.text, pack_}) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(window_font_), TRUE);
  }
  FitLabels(dpi);
  if (old_window_font != nullptr) DeleteObject(old_window_font);
}

// Each label in its font, "Tahoma" at its pixel height; where the text's ink
// would not fit the label's width in the system's Tahoma, one pixel smaller
// at a time until it does. The header's text is centred in its label, the
// field labels' text ends at their right edge, 8 pixels left of the fields,
// and "Info" begins at its left edge, each by its ink, as in the Qt window.
void Win32Form::FitLabels(UINT dpi) {
  const auto scale = [dpi](int pixels) { return MulDiv(pixels, static_cast<int>(dpi), 96); };
  std::vector<HFONT> old_fonts = std::move(label_fonts_);
  label_fonts_.clear();
  labels_.clear();
  enum class Align { kLeft, kCentre, kRight };
  for (auto [label, pixels, align] : {std::tuple{label4_, kWindowFontPixels, Align::kCentre},
                                      std::tuple{label1_, kFieldLabelFontPixels, Align::kRight},
                                      std::tuple{label2_, kFieldLabelFontPixels, Align::kRight},
                                      std::tuple{label3_, kWindowFontPixels, Align::kLeft}}) {
    RECT area;
    GetClientRect(label, &area);
    const std::wstring text = WindowText(label);
    HFONT font = nullptr;
    Ink ink;
    for (int height = scale(pixels); font == nullptr; --height) {
      font = TahomaFont(height);
      ink = InkOf(font, text);
      if (ink.right - ink.left > area.right && height > scale(pixels) / 2) {
        DeleteObject(font);
        font = nullptr;
      }
    }
    int origin = 0;
    if (align == Align::kCentre) origin = (area.right - (ink.right - ink.left)) / 2 - ink.left;
    if (align == Align::kRight) origin = area.right - ink.right;
    label_fonts_.push_back(font);
    labels_.push_back({label, font, origin});
    SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  for (HFONT font : old_fonts) DeleteObject(font);
}

// A label's text in its font at its place, on the button face.
bool Win32Form::DrawLabel(const DRAWITEMSTRUCT& item) {
  const auto found = std::find_if(labels_.begin(), labels_.end(),
                                  [&](const LabelLook& look) { return look.label == item.hwndItem; });
  if (found == labels_.end()) return false;
  FillRect(item.hDC, &item.rcItem, GetSysColorBrush(COLOR_BTNFACE));
  HGDIOBJ old_font = SelectObject(item.hDC, found->font);
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, GetSysColor(COLOR_WINDOWTEXT));
  const std::wstring text = WindowText(item.hwndItem);
  TextOutW(item.hDC, item.rcItem.left + found->origin, item.rcItem.top, text.c_str(), static_cast<int>(text.size()));
  SelectObject(item.hDC, old_font);
  return true;
}

LRESULT CALLBACK Win32Form::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<Win32Form*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    form->window_ = window;
  }
  auto* form = reinterpret_cast<Win32Form*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return form->Handle(message, wparam, lparam);
}

LRESULT Win32Form::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      OnCommand(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_CTLCOLORSTATIC: {
      const auto control = reinterpret_cast<HWND>(lparam);
      HDC dc = reinterpret_cast<HDC>(wparam);
      // The read-only boxes keep the window colour (white).
      if (control == log_ || control == source_folder_.text || control == output_file_.text) {
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_DRAWITEM:
      if (DrawLabel(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam))) return TRUE;
      return DefWindowProcW(window_, message, wparam, lparam);
    case WM_TIMER:
      if (wparam == kTimer1) behaviour_->Timer1Timer();
      return 0;
    case kRunCallMessage: {
      const std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(lparam));
      (*call)();
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        focus_ = GetFocus();
      } else {
        // With no control holding the focus, the log takes it.
        SetFocus(focus_ != nullptr && IsChild(window_, focus_) ? focus_ : log_);
      }
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      LayOut(HIWORD(wparam));
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DROPFILES:
      Drop(reinterpret_cast<HDROP>(wparam));
      return 0;
    case WM_CLOSE:
      if (behaviour_->CloseRequested()) DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

void Win32Form::OnCommand(int id, int code) {
  switch (id) {
    case kSourceFolderText:
      if (code == EN_CHANGE) SyncField(Field::kSourceFolder);
      break;
    case kOutputFileText:
      if (code == EN_CHANGE) SyncField(Field::kOutputFile);
      break;
    case kSourceFolderBrowse:
      if (code == BN_CLICKED) Browse(Field::kSourceFolder);
      break;
    case kOutputFileBrowse:
      if (code == BN_CLICKED) Browse(Field::kOutputFile);
      break;
    case kRxSpeedButton1:
      if (code == BN_CLICKED) behaviour_->RxSpeedButton1Click();
      break;
    default:
      break;
  }
}

// The change event: fired once the field shows a text other than the one
// the handler last saw.
void Win32Form::SyncField(Field field) {
  FieldControls& controls = ControlsOf(field);
  std::string text = Narrow(WindowText(controls.text));
  if (text == controls.shown) return;
  controls.shown = std::move(text);
  behaviour_->FieldChanged(field);
}

std::string Win32Form::FieldText(Field field) const {
  return Narrow(WindowText(field == Field::kSourceFolder ? source_folder_.text : output_file_.text));
}

void Win32Form::SetFieldText(Field field, const std::string& text) {
  FieldControls& controls = ControlsOf(field);
  if (text == FieldText(field)) return;
  SetWindowTextW(controls.text, Widen(text).c_str());
  // The text box reports the change itself (EN_CHANGE); this is for a text
  // box that does not.
  SyncField(field);
}

void Win32Form::SetFieldInitialDir(Field field, const std::string& folder) { ControlsOf(field).initial_dir = folder; }

void Win32Form::Browse(Field field) {
  if (field == Field::kSourceFolder) {
    BrowseFolder();
  } else {
    BrowseFile();
  }
}

void Win32Form::BrowseFolder() {
  // The field's text, else InitialDir, where that is a folder; else the
  // root folder of the current drive.
  std::string start = FieldText(Field::kSourceFolder);
  if (start.empty()) start = source_folder_.initial_dir;
  const std::wstring wide_start = IsFolder(start) ? Widen(start) : std::wstring(L"\\");
  wchar_t whole[MAX_PATH] = {};
  GetFullPathNameW(wide_start.c_str(), MAX_PATH, whole, nullptr);

  std::wstring chosen;
  ComPointer<IFileOpenDialog> dialog;
  if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.pointer)))) {
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(L"Select the root media folder for your application...");
    StartDialogIn(dialog.pointer, whole);
    chosen = ShowDialog(dialog.pointer, window_);
  }
  SetFocus(source_folder_.text);
  if (chosen.empty()) return;
  const std::string path = Narrow(chosen);
  SetFieldText(Field::kSourceFolder, path);
  if (IsFolder(path)) source_folder_.initial_dir = path;
}

void Win32Form::BrowseFile() {
  const std::string text = FieldText(Field::kOutputFile);
  if (!text.empty() && IsFolder(FolderOf(text))) output_file_.initial_dir = FolderOf(text);
  std::wstring chosen;
  ComPointer<IFileOpenDialog> dialog;
  if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.pointer)))) {
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // A name that does not exist yet is taken, and an existing file is
    // taken without a question: the run replaces it.
    options &= ~(FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_OVERWRITEPROMPT | FOS_CREATEPROMPT);
    dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_NOTESTFILECREATE | FOS_NOVALIDATE);
    dialog->SetTitle(L"Browse");
    const COMDLG_FILTERSPEC filter[] = {{L"Wad Files", L"*.wad"}};
    dialog->SetFileTypes(1, filter);
    dialog->SetDefaultExtension(L"wad");
    const std::string& start = output_file_.initial_dir;
    // Started from the command line the place is a file name.
    if (IsFolder(start)) {
      StartDialogIn(dialog.pointer, Widen(start));
    } else if (IsFolder(FolderOf(start))) {
      StartDialogIn(dialog.pointer, Widen(FolderOf(start)));
    }
    if (!text.empty()) dialog->SetFileName(std::filesystem::path(Widen(text)).filename().c_str());
    chosen = ShowDialog(dialog.pointer, window_);
  }
  SetFocus(output_file_.text);
  if (chosen.empty()) return;
  const std::string path = Narrow(chosen);
  SetFieldText(Field::kOutputFile, path);
  output_file_.initial_dir = FolderOf(path);
}

// A folder dropped on the window goes to the media folder field, a file
// named "*.wad" in any case to the output file field, as if chosen in the
// field's dialog; anything else is refused.
void Win32Form::Drop(HDROP dropped) {
  std::wstring path;
  if (DragQueryFileW(dropped, 0xFFFFFFFF, nullptr, 0) == 1) {
    path.resize(DragQueryFileW(dropped, 0, nullptr, 0) + 1);
    path.resize(DragQueryFileW(dropped, 0, path.data(), static_cast<UINT>(path.size())));
  }
  DragFinish(dropped);
  if (path.empty()) return;
  const std::string chosen = Narrow(path);
  if (IsFolder(chosen)) {
    SetFieldText(Field::kSourceFolder, chosen);
    source_folder_.initial_dir = chosen;
    return;
  }
  std::wstring suffix = path.size() >= 4 ? path.substr(path.size() - 4) : L"";
  CharLowerW(suffix.data());
  if (suffix != L".wad") return;
  SetFieldText(Field::kOutputFile, chosen);
  output_file_.initial_dir = FolderOf(chosen);
}

void Win32Form::SetPackEnabled(bool enabled) { EnableWindow(pack_, enabled ? TRUE : FALSE); }

void Win32Form::AppendLog(const std::string& line) {
  const int end = GetWindowTextLengthW(log_);
  SendMessageW(log_, EM_SETSEL, end, end);
  const std::wstring text = Widen(line) + L"\r\n";
  SendMessageW(log_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  SendMessageW(log_, EM_SCROLLCARET, 0, 0);
}

void Win32Form::ClearLog() { SetWindowTextW(log_, L""); }

void Win32Form::SetProgressMinimum(int minimum) {
  progress_range_.SetMinimum(minimum);
  ShowProgress();
}

void Win32Form::SetProgressMaximum(int maximum) {
  progress_range_.SetMaximum(maximum);
  ShowProgress();
}

void Win32Form::SetProgressPosition(int position) {
  progress_range_.SetPosition(position);
  ShowProgress();
}

void Win32Form::StepProgress() {
  progress_range_.Step();
  ShowProgress();
}

void Win32Form::ShowProgress() {
  const ProgressRange& range = progress_range_;
  // An empty range shows an empty bar.
  const int maximum = range.Empty() ? range.minimum + 1 : range.maximum;
  // The control is told only what changed: each message redraws it.
  // A new range may move the control's position, which is then set again.
  const bool new_range = !bar_shown_ || shown_minimum_ != range.minimum || shown_maximum_ != maximum;
  if (new_range) SendMessageW(progress_, PBM_SETRANGE32, static_cast<WPARAM>(range.minimum), maximum);
  if (new_range || shown_position_ != range.position) {
    SendMessageW(progress_, PBM_SETPOS, static_cast<WPARAM>(range.position), 0);
  }
  bar_shown_ = true;
  shown_minimum_ = range.minimum;
  shown_maximum_ = maximum;
  shown_position_ = range.position;
}

void Win32Form::StartTimer1() { SetTimer(window_, kTimer1, kTimer1Interval, nullptr); }
void Win32Form::StopTimer1() { KillTimer(window_, kTimer1); }

void Win32Form::ShowBox(const std::string& text, UINT flags) {
  MessageBoxW(window_, Widen(text).c_str(), title_.c_str(), flags | MB_OK);
}

void Win32Form::ShowErrorBox(const std::string& text) { ShowBox(text, MB_ICONERROR); }
void Win32Form::ShowSuccessBox() { ShowBox("Success!", 0); }
void Win32Form::ShowLoggedErrorsBox(int error_lines) { ShowBox(LoggedErrorsText(error_lines), MB_ICONWARNING); }

// A window program has a standard error only where its starter gave it
// one (a redirection, a pipe); the bytes go there as they are, UTF-8.
void Win32Form::WriteToStderr(const std::string& text) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Win32Form::ShowArchiveBox(MessageKind kind, const std::string& text) {
  ShowBox(text, kind == MessageKind::kError ? MB_ICONERROR : MB_ICONINFORMATION);
}

StopAnswer Win32Form::AskWhetherToStop() {
  question_open_ = true;
  question_withdrawn_ = false;
  const int answer = MessageBoxW(window_, Widen(kStopQuestionText).c_str(), title_.c_str(),
                                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
  question_open_ = false;
  if (question_withdrawn_) return StopAnswer::kWithdrawn;
  return answer == IDYES ? StopAnswer::kStop : StopAnswer::kGoOn;
}

void Win32Form::WithdrawStopQuestion() {
  if (!question_open_) return;
  question_withdrawn_ = true;
  WithdrawSearch search{window_, nullptr};
  EnumThreadWindows(GetCurrentThreadId(), FindQuestionBox, reinterpret_cast<LPARAM>(&search));
  if (search.box != nullptr) PostMessageW(search.box, WM_COMMAND, IDNO, 0);
}

void Win32Form::CloseWindow() { SendMessageW(window_, WM_CLOSE, 0, 0); }

void Win32Form::PostToGuiThread(std::function<void()> call) {
  auto* posted = new std::function<void()>(std::move(call));
  if (PostMessageW(window_, kRunCallMessage, 0, reinterpret_cast<LPARAM>(posted)) == FALSE) delete posted;
}

}  // namespace kestrix::shell::win32
