// SPDX-License-Identifier: MIT
// Loading the compression module: where it is looked for, its six entry
// points and the range of versions that is accepted.
#include "archive/compression_module_loader.hpp"

#include "platform/loadable_module.hpp"

namespace kestrix {

namespace {

template <typename Function>
bool Find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(loadable_module::Function(library, name));
  return function != nullptr;
}

}  // namespace

CompressionModule::CompressionModule(const std::string& directory) {
  path_tried_ = loadable_module::FileIn(directory, kCompressionModuleName);
  const bool bare_name = path_tried_.empty();
  if (bare_name) path_tried_ = kCompressionModuleName;
  handle_ = loadable_module::Load(path_tried_, bare_name);
  if (handle_ == nullptr) return;
  CompressionModuleEntryPoints& e = entry_points_;
  // Every entry point is looked up, also after one is missing.
  bool complete = Find(handle_, "DZ_UnzExec", e.unz_exec);
  complete = Find(handle_, "DZ_ZipExec", e.zip_exec) && complete;
  complete = Find(handle_, "DZ_Version", e.version) && complete;
  complete = Find(handle_, "DZ_PrivVersion", e.private_version) && complete;
  complete = Find(handle_, "DZ_Abort", e.abort) && complete;
  complete = Find(handle_, "DZ_Path", e.path) && complete;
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
  if (handle_ != nullptr) loadable_module::Release(handle_);
}

}  // namespace kestrix
