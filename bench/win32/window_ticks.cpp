// SPDX-License-Identifier: MIT
// make bench: the Win32 window's message loop while it packs (kestrix.exe's
// window, under Wine). Packs MEDIA into OUTPUT in the real window, in
// command-line mode (the run starts from the start-up timer and the window
// closes at its end), while a 10 ms thread timer ticks on the GUI thread.
// Prints as JSON the longest gap between two ticks during the run, the number
// of ticks, the run's seconds, and how long after the run's end the window had
// closed (in command-line mode the end takes the place of the end box).
//
// usage: window_tick_gap.exe MEDIA OUTPUT

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/program_folder.hpp"
#include "platform/windows/wide_path.hpp"
#include "shell/win32/form.hpp"

namespace {

kestrix::shell::win32::Win32Form* form = nullptr;
LARGE_INTEGER frequency;
double run_start = -1, run_end = -1, last_tick = -1, longest_gap = 0, longest_gap_at = 0;
int ticks = 0;
bool box_seen = false;

double Now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// A failed run would wait for the user at its error box: it is closed, and
// the measurement says so.
BOOL CALLBACK CloseBox(HWND window, LPARAM) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (std::wstring(name) == L"#32770" && IsWindowVisible(window)) {
    box_seen = true;
    PostMessageW(window, WM_COMMAND, IDOK, 0);
  }
  return TRUE;
}

std::wstring gap_log_line;

BOOL CALLBACK FindLog(HWND child, LPARAM found) {
  wchar_t name[16] = {};
  GetClassNameW(child, name, 16);
  if (_wcsicmp(name, L"Edit") == 0 && (GetWindowLongW(child, GWL_STYLE) & ES_MULTILINE) != 0) {
    *reinterpret_cast<HWND*>(found) = child;
    return FALSE;
  }
  return TRUE;
}

// The log's last line, to tell where in the run the longest gap fell.
std::wstring LastLogLine() {
  HWND log = nullptr;
  EnumChildWindows(FindWindowW(L"TForm1", nullptr), FindLog, reinterpret_cast<LPARAM>(&log));
  if (log == nullptr) return L"";
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(log)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(log, text.data(), static_cast<int>(text.size()))));
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text.substr(text.find_last_of(L'\n') + 1);
}

void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
  const double now = Now();
  if (form->RunInProgress()) {
    if (run_start < 0) run_start = now;
    if (last_tick >= 0 && now - last_tick > longest_gap) {
      longest_gap = now - last_tick;
      longest_gap_at = last_tick - run_start;
      gap_log_line = LastLogLine();
    }
    last_tick = now;
    ++ticks;
  } else if (run_start >= 0 && run_end < 0) {
    run_end = now;
  }
  EnumThreadWindows(GetCurrentThreadId(), CloseBox, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_tick_gap MEDIA OUTPUT\n");
    return 2;
  }
  QueryPerformanceFrequency(&frequency);
  const std::vector<std::string> arguments = {kestrix::Narrow(argv[1]), kestrix::Narrow(argv[2])};

  // A program folder of its own: the settings file and the work folder are
  // the measurement's; the compression module is the one built beside us.
  wchar_t temporary[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring app_dir = std::wstring(temporary) + L"kx-window-ticks-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(app_dir.c_str(), nullptr);
  const std::wstring module = kestrix::Widen(kestrix::ProgramFolder()) + L"stravo.dll";
  if (!CopyFileW(module.c_str(), (app_dir + L"\\stravo.dll").c_str(), FALSE)) {
    std::fprintf(stderr, "window_tick_gap: cannot prepare a program folder with stravo.dll\n");
    return 1;
  }

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  int status = 1;
  double closed = 0;
  {
    kestrix::shell::win32::Win32Form window(GetModuleHandleW(nullptr), kestrix::Narrow(app_dir) + "\\", arguments);
    form = &window;
    SetTimer(nullptr, 0, 10, Tick);
    status = window.Run(SW_SHOWNORMAL);
    closed = Now();
    form = nullptr;
  }
  if (run_end < 0) run_end = closed;
  DeleteFileW((app_dir + L"\\stravo.dll").c_str());
  DeleteFileW((app_dir + L"\\kestrix.ini").c_str());
  RemoveDirectoryW(app_dir.c_str());
  CoUninitialize();

  std::printf(
      "{\"longest_gap_ms\": %.1f, \"longest_gap_at_s\": %.2f, \"ticks\": %d, \"run_s\": %.2f, \"closed_after_end_ms\": %.1f, "
      "\"exit_status\": %d, \"box_seen\": %s, \"log_after_longest_gap\": \"%s\"}\n",
      longest_gap * 1000, longest_gap_at, ticks, run_start < 0 ? -1.0 : run_end - run_start, (closed - run_end) * 1000, status,
      box_seen ? "true" : "false", kestrix::Narrow(gap_log_line).c_str());
  return 0;
}
