// SPDX-License-Identifier: MIT
// kestrix.exe: the window program on Windows. Started with a media folder and
// an output file it packs by itself and closes; otherwise the user picks both
// in the window. Its exit status is the one the Linux window gives.

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "platform/program_folder.hpp"
#include "platform/windows/wide_path.hpp"
#include "shell/form/form_texts.hpp"
#include "shell/win32/form.hpp"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
  // The command line as the system's own programs split it, the program's
  // name left out.
  std::vector<std::string> arguments = kestrix::shell::SplitCommandLine(kestrix::Narrow(GetCommandLineW()));
  if (!arguments.empty()) arguments.erase(arguments.begin());

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  int status = 1;
  try {
    kestrix::shell::win32::Win32Form form(instance, kestrix::ProgramFolder(), std::move(arguments));
    status = form.Run(show_command);
  } catch (const std::exception& failure) {
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    const std::wstring title = kestrix::Widen(kestrix::shell::ApplicationTitle(kestrix::Narrow(program)));
    MessageBoxW(nullptr, kestrix::Widen(kestrix::shell::WithFullStop(failure.what())).c_str(), title.c_str(),
                MB_OK | MB_ICONERROR);
  }
  CoUninitialize();
  return status;
}
