// SPDX-License-Identifier: MIT
// Loading a DLL on Windows: LoadLibrary and GetProcAddress, with the system's
// error boxes held back.
#include <windows.h>

#include "platform/loadable_module.hpp"
#include "platform/windows/wide_path.hpp"

namespace kestrix::loadable_module {

std::string FileIn(const std::string& directory, const char* file_name) {
  if (directory.empty()) return {};
  std::string folder = directory;
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  std::string path = folder + "\\" + file_name;
  return GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES ? path
                                                                                : std::string();
}

void* Load(const std::string& path, bool bare_name) {
  // No "cannot find" or fault box from the system while the library loads;
  // the caller reports a library that does not load itself.
  DWORD previous_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  HMODULE module = nullptr;
  if (bare_name) {
    module = LoadLibraryW(Widen(path).c_str());
  } else {
    // The library's own dependencies are looked for beside it first.
    module = LoadLibraryExW(WidePath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  SetThreadErrorMode(previous_mode, nullptr);
  return module;
}

void* Function(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void Release(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace kestrix::loadable_module
