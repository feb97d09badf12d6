// SPDX-License-Identifier: MIT
// The program folder on Windows: the folder of GetModuleFileNameW's path.
#include <windows.h>

#include <vector>

#include "platform/failure.hpp"
#include "platform/program_folder.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix {

// The folder of the running program's file, from GetModuleFileNameW, with a
// trailing "\".
std::string ProgramFolder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw Failure(FileErrorText(ErrnoFromWindowsError(GetLastError())));
    if (length < buffer.size()) {
      std::wstring path(buffer.data(), length);
      if (path.starts_with(L"\\\\?\\") && !path.starts_with(L"\\\\?\\UNC\\")) path.erase(0, 4);
      return Narrow(path.substr(0, path.find_last_of(L"\\/") + 1));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kestrix
