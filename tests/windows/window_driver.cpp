// SPDX-License-Identifier: MIT
// Drives kestrix.exe from outside, with window messages only, as a user's
// hand and eyes would: the window's frame, client size and every control's
// rectangle and text; the two fields set, the enabling rule, "PACK!" clicked
// with the mouse, the log, the progress bar and the box that ends the run;
// and command-line mode with its exit statuses.
//
// usage: window_driver PROGRAM_COPY_FOLDER MEDIA OUTPUT PASSED_OVER_MEDIA
//   PROGRAM_COPY_FOLDER holds kestrix.exe and stravo.dll, and nothing else;
//   MEDIA is a media tree; OUTPUT the container to write (its folder
//   exists); PASSED_OVER_MEDIA a tree of which a file is passed over with an
//   error line. Exits 0 when every check held, else 1, naming each failure.
//        window_driver --layout PROGRAM_COPY_FOLDER DPI
//   Checks the layout on a display of DPI pixels per inch.
//        window_driver --pose PROGRAM_COPY_FOLDER READY_FILE DONE_FILE
//   For the screenshot: starts kestrix.exe (its fields filled from its
//   settings file), clicks "PACK!", closes "Success!", writes the window's
//   frame as "WIDTHxHEIGHT+LEFT+TOP" to READY_FILE, waits until DONE_FILE
//   exists and closes the window.

#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/win32/layout.hpp"

namespace {

using namespace kestrix::shell::win32;
namespace fs = std::filesystem;

int failures = 0;

// The boxes' caption: the program file's name cut at its first dot, its
// first character as it is and the rest in lower case.
constexpr wchar_t kTitle[] = L"kestrix";

void Check(bool held, const std::string& what) {
  if (held) return;
  std::printf("FAILED: %s\n", what.c_str());
  ++failures;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// A window's text, read with WM_GETTEXT (which crosses processes).
std::wstring TextOf(HWND window) {
  const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const auto copied = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(copied));
  return text;
}

bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct Program {
  PROCESS_INFORMATION process{};
  ~Program() {
    if (process.hProcess == nullptr) return;
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  bool Start(const fs::path& program, const std::vector<std::wstring>& arguments) {
    std::wstring command = L"\"" + program.wstring() + L"\"";
    for (const auto& argument : arguments) command += L" \"" + argument + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process) != FALSE;
  }
  // The program's top-level windows of `window_class`, optionally titled `title`.
  HWND Find(const wchar_t* window_class, const wchar_t* title = nullptr) const {
    struct Search {
      DWORD process_id;
      const wchar_t* window_class;
      const wchar_t* title;
      HWND found;
    } search{process.dwProcessId, window_class, title, nullptr};
    EnumWindows(
        [](HWND window, LPARAM address) -> BOOL {
          auto* s = reinterpret_cast<Search*>(address);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          wchar_t name[64] = {};
          GetClassNameW(window, name, 64);
          if (owner != s->process_id || std::wstring_view(name) != s->window_class || !IsWindowVisible(window)) {
            return TRUE;
          }
          if (s->title != nullptr && TextOf(window) != s->title) return TRUE;
          s->found = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }
  // Waits for a message box, returns its text and presses its OK button.
  std::wstring AnswerBox(const wchar_t* expected_title) {
    HWND box = nullptr;
    if (!WaitFor([&] { return (box = Find(L"#32770")) != nullptr; })) return L"(no box)";
    Check(TextOf(box) == expected_title, "the box is titled with the program's title");
    const std::wstring text = TextOf(GetDlgItem(box, 0xFFFF));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    WaitFor([&] { return !IsWindow(box); }, 20);
    return text;
  }
  // Waits for a message box whose text begins with `text` and presses its
  // button `button` (IDOK, IDYES, IDNO).
  bool Press(const std::wstring& text, int button) {
    struct Search {
      DWORD process_id;
      const std::wstring* text;
      HWND found;
    } search{process.dwProcessId, &text, nullptr};
    const auto find = [&] {
      EnumWindows(
          [](HWND window, LPARAM address) -> BOOL {
            auto* s = reinterpret_cast<Search*>(address);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t name[16] = {};
            GetClassNameW(window, name, 16);
            if (owner != s->process_id || std::wstring_view(name) != L"#32770" || !IsWindowVisible(window) ||
                !TextOf(GetDlgItem(window, 0xFFFF)).starts_with(*s->text)) {
              return TRUE;
            }
            s->found = window;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&search));
      return search.found != nullptr;
    };
    if (!WaitFor(find)) return false;
    PostMessageW(search.found, WM_COMMAND, button, 0);
    return WaitFor([&] { return !IsWindow(search.found); }, 20);
  }
  int Wait(int seconds = 120) {
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
  }
};

RECT InWindow(HWND form, HWND control) {
  RECT rect;
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

std::vector<std::string> Lines(const std::wstring& text) {
  std::vector<std::string> lines;
  std::istringstream in(Narrow(text));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every size at 96 pixels per inch times `dpi` / 96.
void CheckLayout(HWND form, int dpi = 96) {
  const auto scale = [dpi](int pixels) { return MulDiv(pixels, dpi, 96); };
  RECT client;
  GetClientRect(form, &client);
  Check(client.right == scale(kClientWidth) && client.bottom == scale(kClientHeight),
        "client area 639 x 466 at " + std::to_string(dpi) + " pixels per inch, found " +
            std::to_string(client.right) + " x " + std::to_string(client.bottom));
  const LONG_PTR style = GetWindowLongPtrW(form, GWL_STYLE);
  Check((style & WS_SYSMENU) != 0 && (style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)) == 0,
        "a close box only, and a frame that cannot be resized");
  for (const Placement& place : kPlacements) {
    const RECT rect = InWindow(form, GetDlgItem(form, place.id));
    Check(rect.left == scale(place.left) && rect.top == scale(place.top) &&
              rect.right - rect.left == scale(place.width) && rect.bottom - rect.top == scale(place.height),
          "control " + std::to_string(place.id) + " at " + std::to_string(place.left) + "," +
              std::to_string(place.top) + " " + std::to_string(place.width) + "x" + std::to_string(place.height) +
              ", found " + std::to_string(rect.left) + "," + std::to_string(rect.top) + " " +
              std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top));
  }
  // The browse button inside each field's border, at its right end.
  for (int field : {kSourceFolder, kOutputFile}) {
    HWND frame = GetDlgItem(form, field);
    const RECT outer = InWindow(form, frame);
    const RECT button = InWindow(form, GetDlgItem(frame, field + 2));
    Check(button.right == outer.right - 1 && button.right - button.left == scale(kBrowseButtonWidth) &&
              button.top == outer.top + 1 && button.bottom == outer.bottom - 1,
          "the browse button of field " + std::to_string(field) + " inside the right end of its border");
  }
  Check(TextOf(form) == kFormCaption, "the caption");
  Check(TextOf(GetDlgItem(form, kRxSpeedButton1)) == L"PACK!", "the button's caption");
  Check(TextOf(GetDlgItem(form, kLabel1)) == L"Select Media Root Folder", "Label1");
  Check(TextOf(GetDlgItem(form, kLabel2)) == L"Select Output File", "Label2");
  Check(TextOf(GetDlgItem(form, kLabel3)) == L"Info", "Label3");
  Check(TextOf(GetDlgItem(form, kLabel4)) ==
            L"Generate a single compressed and protected AGK media file from your existing media folder",
        "Label4");
}

HWND FieldText(HWND form, int field) { return GetDlgItem(GetDlgItem(form, field), field + 1); }

// The columns of a label that hold ink (pixels darker than mid grey), as
// drawn on the screen: from `first` to `last`, in its client area.
struct InkColumns {
  int first = -1;
  int last = -1;
};

InkColumns InkOfLabel(HWND label) {
  RedrawWindow(label, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  RECT area;
  GetClientRect(label, &area);
  HDC screen = GetDC(label);
  HDC copy = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, area.right, area.bottom);
  HGDIOBJ old = SelectObject(copy, bitmap);
  BitBlt(copy, 0, 0, area.right, area.bottom, screen, 0, 0, SRCCOPY);
  InkColumns ink;
  for (int x = 0; x < area.right; ++x) {
    for (int y = 0; y < area.bottom; ++y) {
      const COLORREF colour = GetPixel(copy, x, y);
      if ((GetRValue(colour) + GetGValue(colour) + GetBValue(colour)) / 3 >= 128) continue;
      if (ink.first < 0) ink.first = x;
      ink.last = x;
      break;
    }
  }
  SelectObject(copy, old);
  DeleteObject(bitmap);
  DeleteDC(copy);
  ReleaseDC(label, screen);
  return ink;
}

// The labels' text sits as in the Qt window, whatever the system's Tahoma
// measures: the header centred in its label, the field labels ending at
// their right edge, 8 pixels left of the fields, "Info" at its left edge.
void CheckLabelInk(HWND form) {
  const auto width = [&](int id) {
    RECT area;
    GetClientRect(GetDlgItem(form, id), &area);
    return static_cast<int>(area.right);
  };
  const InkColumns header = InkOfLabel(GetDlgItem(form, kLabel4));
  Check(header.first >= 0 && std::abs(header.first - (width(kLabel4) - 1 - header.last)) <= 1,
        "the header centred in its label, ink from " + std::to_string(header.first) + " to " +
            std::to_string(header.last));
  for (int id : {kLabel1, kLabel2}) {
    const InkColumns label = InkOfLabel(GetDlgItem(form, id));
    Check(label.last >= width(id) - 2 && label.first >= 0,
          "field label " + std::to_string(id) + " ends at the label's right edge, ink to " +
              std::to_string(label.last) + " of " + std::to_string(width(id)));
  }
  const InkColumns info = InkOfLabel(GetDlgItem(form, kLabel3));
  Check(info.first >= 0 && info.first <= 1, "Info begins at its left edge");
}

void SetField(HWND form, int field, const std::wstring& text) {
  SendMessageW(FieldText(form, field), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void ClickWithTheMouse(HWND button) {
  RECT area;
  GetClientRect(button, &area);
  const LPARAM middle = MAKELPARAM(area.right / 2, area.bottom / 2);
  SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, middle);
  SendMessageW(button, WM_LBUTTONUP, 0, middle);
}

void Interactive(const fs::path& program_folder, const fs::path& media, const fs::path& output) {
  Program program;
  Check(program.Start(program_folder / "kestrix.exe", {}), "kestrix.exe starts");
  HWND form = nullptr;
  Check(WaitFor([&] { return (form = program.Find(kFormClass, kFormCaption)) != nullptr; }), "the window shows");
  if (form == nullptr) return;
  CheckLayout(form);
  CheckLabelInk(form);
  HWND pack = GetDlgItem(form, kRxSpeedButton1);
  Check(!IsWindowEnabled(pack), "no settings: PACK! disabled");
  // A click on the disabled button does nothing.
  ClickWithTheMouse(pack);
  Check(TextOf(GetDlgItem(form, kInfoMEM)).empty(), "a click on the disabled button starts nothing");

  // Tab goes from the log to the folder field, the file field and back; the
  // button is no tab stop.
  HWND log_box = GetDlgItem(form, kInfoMEM);
  Check(GetNextDlgTabItem(form, log_box, FALSE) == FieldText(form, kSourceFolder) &&
            GetNextDlgTabItem(form, FieldText(form, kSourceFolder), FALSE) == FieldText(form, kOutputFile) &&
            GetNextDlgTabItem(form, FieldText(form, kOutputFile), FALSE) == log_box,
        "the tab order: log, folder field, file field");

  SetField(form, kSourceFolder, media.wstring());
  Check(!IsWindowEnabled(pack), "the folder alone: PACK! disabled");
  // Typing, pasting and deleting change nothing in a field.
  HWND folder_text = FieldText(form, kSourceFolder);
  SendMessageW(folder_text, WM_CHAR, L'x', 0);
  SendMessageW(folder_text, WM_KEYDOWN, VK_BACK, 0);
  SendMessageW(folder_text, WM_CHAR, VK_BACK, 0);
  SendMessageW(folder_text, WM_PASTE, 0, 0);
  SendMessageW(folder_text, WM_CUT, 0, 0);
  Check(TextOf(folder_text) == media.wstring(), "the field cannot be typed into");
  SetField(form, kOutputFile, output.wstring());
  Check(IsWindowEnabled(pack), "both fields: PACK! enabled");
  const std::string settings = ReadBytes(program_folder / "kestrix.ini");
  // A new settings file has the system's line breaks, CR LF.
  Check(settings == "[main]\r\nlastpath=" + media.string() + "\r\nlastfile=" + output.string() + "\r\n",
        "both choices stored in kestrix.ini with CR LF, found: " + settings);

  ClickWithTheMouse(pack);
  Check(program.AnswerBox(kTitle) == L"Success!", "the run ends with Success!");
  const std::vector<std::string> log = Lines(TextOf(GetDlgItem(form, kInfoMEM)));
  const std::vector<std::string> middle = {"Scanning folder -> " + media.string() + "\\", "Scanned 7 items.",
                                           "Processing Media....", "Stage completed!", "Preparing WAD...",
                                           "Creating Manifest..", "Stage completed!", "Building WAD..",
                                           "Stage completed!"};
  Check(log.size() == middle.size() + 2 && log.front().starts_with("Started: ") &&
            log.back().starts_with("Finished: ") && std::equal(middle.begin(), middle.end(), log.begin() + 1),
        "the run's log, found " + std::to_string(log.size()) + " lines, the second: " +
            (log.size() > 1 ? log[1] : std::string()));
  HWND bar = GetDlgItem(form, kPg1);
  // The limit comes as the result: a PBRANGE would not cross the processes.
  const LRESULT high = SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
  Check(SendMessageW(bar, PBM_GETPOS, 0, 0) == high && high == 7, "the bar full at the end, at 7");
  Check(IsWindowEnabled(pack), "PACK! enabled after the run");

  PostMessageW(form, WM_CLOSE, 0, 0);
  Check(program.Wait() == 0, "closed, exit status 0");
}

// Closing the window during a run asks whether to stop it; "Yes" stops the
// run at its next package and then closes the window. The run is held in
// place by the archive component's box: this copy has no module to load.
void CloseDuringARun(const fs::path& program_folder, const fs::path& media, const fs::path& output) {
  const fs::path bare = program_folder.wstring() + L"-without-module";
  fs::create_directories(bare);
  fs::copy_file(program_folder / "kestrix.exe", bare / "kestrix.exe", fs::copy_options::overwrite_existing);
  Program program;
  Check(program.Start(bare / "kestrix.exe", {}), "kestrix.exe without its module starts");
  HWND form = nullptr;
  Check(WaitFor([&] { return (form = program.Find(kFormClass, kFormCaption)) != nullptr; }), "the window shows");
  if (form == nullptr) return;
  SetField(form, kSourceFolder, media.wstring());
  SetField(form, kOutputFile, output.wstring());
  ClickWithTheMouse(GetDlgItem(form, kRxSpeedButton1));
  Check(program.Press(L"Failed to load stravo.dll", IDOK), "the archive component's box for the first package");
  PostMessageW(form, WM_CLOSE, 0, 0);
  Check(program.Press(L"A pack run is in progress. Stop it and close the window?", IDNO), "the question; No");
  Check(IsWindow(form), "No: the window stays");
  PostMessageW(form, WM_CLOSE, 0, 0);
  Check(program.Press(L"A pack run is in progress. Stop it and close the window?", IDYES), "the question; Yes");
  // The run goes on to the end of the package it is on, then stops.
  program.Press(L"Failed to load stravo.dll", IDOK);
  Check(program.Wait(60) == 0, "the stopped run closes the window, exit status 0");
  Check(!fs::exists(output), "a stopped run writes no container");
  Check(!fs::exists(bare / "_kestrix"), "a stopped run leaves no _kestrix folder beside the program");
}

void CommandLine(const fs::path& program_folder, const std::wstring& media, const std::wstring& output,
                 int expected_status, const std::wstring& expected_box) {
  Program program;
  Check(program.Start(program_folder / "kestrix.exe", {media, output}), "kestrix.exe MEDIA OUT starts");
  if (!expected_box.empty()) {
    // A failed run leaves the window open with the error shown.
    const std::wstring box = program.AnswerBox(kTitle);
    Check(box.starts_with(expected_box), "command-line mode shows the error, found: " + Narrow(box));
    HWND form = program.Find(kFormClass, kFormCaption);
    Check(form != nullptr && !IsWindowEnabled(GetDlgItem(form, kRxSpeedButton1)),
          "the window stays, PACK! disabled");
    PostMessageW(form, WM_CLOSE, 0, 0);
  }
  const int status = program.Wait();
  Check(status == expected_status, "command-line mode exit status " + std::to_string(expected_status) +
                                       ", found " + std::to_string(status));
}

// The version resource: file version 0.0.0.4, product version 1.0.0.0.
void CheckVersion(const fs::path& program) {
  DWORD ignored = 0;
  std::vector<char> data(GetFileVersionInfoSizeW(program.c_str(), &ignored));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  const bool read = !data.empty() &&
                    GetFileVersionInfoW(program.c_str(), 0, static_cast<DWORD>(data.size()), data.data()) &&
                    VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &size) && fixed != nullptr;
  Check(read && fixed->dwFileVersionMS == MAKELONG(0, 0) && fixed->dwFileVersionLS == MAKELONG(4, 0) &&
            fixed->dwProductVersionMS == MAKELONG(0, 1) && fixed->dwProductVersionLS == MAKELONG(0, 0),
        "the version resource: file 0.0.0.4, product 1.0.0.0");
}

// The layout on a display of `dpi` pixels per inch.
int Layout(const fs::path& program_folder, int dpi) {
  Program program;
  HWND form = nullptr;
  if (!program.Start(program_folder / "kestrix.exe", {}) ||
      !WaitFor([&] { return (form = program.Find(kFormClass, kFormCaption)) != nullptr; })) {
    std::printf("kestrix.exe did not show its window\n");
    return 1;
  }
  CheckLayout(form, dpi);
  CheckLabelInk(form);
  PostMessageW(form, WM_CLOSE, 0, 0);
  Check(program.Wait() == 0, "closed, exit status 0");
  std::printf(failures == 0 ? "ok\n" : "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}

int Pose(const fs::path& program_folder, const fs::path& ready, const fs::path& done) {
  Program program;
  HWND form = nullptr;
  if (!program.Start(program_folder / "kestrix.exe", {}) ||
      !WaitFor([&] { return (form = program.Find(kFormClass, kFormCaption)) != nullptr; })) {
    std::printf("kestrix.exe did not show its window\n");
    return 1;
  }
  ClickWithTheMouse(GetDlgItem(form, kRxSpeedButton1));
  program.AnswerBox(kTitle);
  // Let the window repaint where the box was.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  RECT frame;
  GetWindowRect(form, &frame);
  std::ofstream(ready) << frame.right - frame.left << 'x' << frame.bottom - frame.top << '+' << frame.left << '+'
                       << frame.top << '\n';
  WaitFor([&] { return fs::exists(done); }, 120);
  PostMessageW(form, WM_CLOSE, 0, 0);
  return program.Wait() == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && std::wstring_view(argv[1]) == L"--pose") return Pose(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::wstring_view(argv[1]) == L"--layout") return Layout(argv[2], std::stoi(argv[3]));
  if (argc != 5) {
    std::printf("usage: window_driver PROGRAM_COPY_FOLDER MEDIA OUTPUT PASSED_OVER_MEDIA\n");
    return 2;
  }
  CheckVersion(fs::path(argv[1]) / "kestrix.exe");
  const fs::path program_folder = argv[1], media = argv[2], output = argv[3];
  Interactive(program_folder, media, output);
  fs::remove(program_folder / "kestrix.ini");
  CloseDuringARun(program_folder, media, output.wstring() + L".stopped.wad");

  const fs::path command_line_output = output.wstring() + L".cli.wad";
  CommandLine(program_folder, media.wstring(), command_line_output.wstring(), 0, L"");
  Check(ReadBytes(command_line_output) == ReadBytes(output), "command-line mode writes the same bytes");
  // The relative arguments are stored as whole paths.
  const std::string stored = ReadBytes(program_folder / "kestrix.ini");
  Check(stored.find("lastpath=" + fs::absolute(media).string() + "\r\n") != std::string::npos,
        "the media folder stored as a whole path, found: " + stored);
  // A settings file that cannot be written holds no unattended run: no box
  // waits for a click, and the run packs.
  const fs::path refusing = program_folder.wstring() + L"-refusing-settings";
  fs::create_directories(refusing / "kestrix.ini");
  for (const wchar_t* file : {L"kestrix.exe", L"stravo.dll"}) {
    fs::copy_file(program_folder / file, refusing / file, fs::copy_options::overwrite_existing);
  }
  const fs::path refusing_output = output.wstring() + L".refusing.wad";
  CommandLine(refusing, media.wstring(), refusing_output.wstring(), 0, L"");
  Check(ReadBytes(refusing_output) == ReadBytes(output), "unwritable settings: the run still packs");
  CommandLine(program_folder, argv[4], output.wstring() + L".errors.wad", 3, L"");
  CommandLine(program_folder, media.wstring() + L"\\missing", output.wstring() + L".none.wad", 1, L"The media folder ");
  std::printf(failures == 0 ? "ok\n" : "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
