// SPDX-License-Identifier: MIT
#include <windows.h>

#include "platform/compression_module_loader.hpp"
#include "platform/wide_path_windows.hpp"

namespace kestrix {

namespace {

std::string ModulePath(const std::string& directory) {
  std::string folder = directory;
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  const std::string path = folder + "\\" + kCompressionModuleName;
  if (!directory.empty() && GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return path;
  }
  return kCompressionModuleName;
}

template <typename Function>
bool Find(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return function != nullptr;
}

}  // namespace

CompressionModule::CompressionModule(const std::string& directory)
    : path_tried_(ModulePath(directory)) {
  // No "cannot find" or fault box from the system while the module loads;
  // the component reports a module that does not load itself.
  DWORD previous_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
  HMODULE module = nullptr;
  if (path_tried_ == kCompressionModuleName) {
    module = LoadLibraryW(Widen(path_tried_).c_str());
  } else {
    // The module's own dependencies are looked for beside it first.
    module = LoadLibraryExW(WidePath(path_tried_).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  SetThreadErrorMode(previous_mode, nullptr);
  handle_ = module;
  if (module == nullptr) return;
  CompressionModuleEntryPoints& e = entry_points_;
  // Every entry point is looked up, also after one is missing.
  bool complete = Find(module, "DZ_UnzExec", e.unz_exec);
  complete = Find(module, "DZ_ZipExec", e.zip_exec) && complete;
  complete = Find(module, "DZ_Version", e.version) && complete;
  complete = Find(module, "DZ_PrivVersion", e.private_version) && complete;
  complete = Find(module, "DZ_Abort", e.abort) && complete;
  complete = Find(module, "DZ_Path", e.path) && complete;
  if (!complete) {
    status_ = ModuleLoadStatus::kOldOrCorrupt;
    return;
  }
  const int32_t version = e.version();
  status_ = version >= KX_MODULE_VERSION_MIN && version <= KX_MODULE_VERSION_MAX
                ? ModuleLoadStatus::kLoaded
                : ModuleLoadStatus::kOldOrCorrupt;
}

CompressionModule::~CompressionModule() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

}  // namespace kestrix
