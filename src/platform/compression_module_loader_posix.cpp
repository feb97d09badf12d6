// SPDX-License-Identifier: MIT
#include "platform/compression_module_loader.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

namespace kestrix {

namespace {

// Gives the path inside the directory when something exists there, otherwise the bare name, which
// dlopen looks for along the system's library search path.
std::string ModulePath(const std::string& directory) {
  std::string folder = directory;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  const std::string path = folder + "/" + kCompressionModuleName;
  struct stat status {};
  // This tests the untrimmed directory: "/" is also trimmed to an empty folder but still means the
  // root, while an empty directory means none was given.
  if (!directory.empty() && stat(path.c_str(), &status) == 0) return path;
  return kCompressionModuleName;
}

template <typename Function>
bool Find(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

}  // namespace

CompressionModule::CompressionModule(const std::string& directory)
    : path_tried_(ModulePath(directory)) {
  // RTLD_NOW makes a module with unresolved functions fail here instead of at a later call.
  handle_ = dlopen(path_tried_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) return;
  CompressionModuleEntryPoints& e = entry_points_;
  // Every entry point is looked up, also after one is missing.
  bool complete = Find(handle_, "DZ_UnzExec", e.unz_exec);
  // Find stands left of && so that it runs even when complete is already false.
  complete = Find(handle_, "DZ_ZipExec", e.zip_exec) && complete;
  complete = Find(handle_, "DZ_Version", e.version) && complete;
  complete = Find(handle_, "DZ_PrivVersion", e.private_version) && complete;
  complete = Find(handle_, "DZ_Abort", e.abort) && complete;
  complete = Find(handle_, "DZ_Path", e.path) && complete;
  if (!complete) {
    status_ = ModuleLoadStatus::kOldOrCorrupt;
    return;
  }
  // Called only after the check above, as the pointer could otherwise be null.
  const int32_t version = e.version();
  status_ = version >= KX_MODULE_VERSION_MIN && version <= KX_MODULE_VERSION_MAX
                ? ModuleLoadStatus::kLoaded
                : ModuleLoadStatus::kOldOrCorrupt;
}

CompressionModule::~CompressionModule() {
  // A module rejected as old or corrupt keeps its handle too, and is released here.
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace kestrix
