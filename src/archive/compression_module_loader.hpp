// SPDX-License-Identifier: MIT
#pragma once

// Loading the compression module "stravo.dll" for an archive component.

#include <memory>
#include <string>

#include "archive/compression_module/stravo_interface.h"

namespace kestrix {

inline constexpr const char* kCompressionModuleName = "stravo.dll";

// The six entry points of a loaded module.
struct CompressionModuleEntryPoints {
  KxUnzExecFunction unz_exec = nullptr;
  KxZipExecFunction zip_exec = nullptr;
  KxVersionFunction version = nullptr;
  KxPrivVersionFunction private_version = nullptr;
  KxAbortFunction abort = nullptr;
  KxPathFunction path = nullptr;
};

enum class ModuleLoadStatus {
  kLoaded,
  kNotLoaded,    // not found, or the system loader refused it
  kOldOrCorrupt  // an entry point is missing, or DZ_Version is out of range
};

// A module loaded from `directory` ("" or a folder, with or without a trailing
// "/"): the file "stravo.dll" there, or, when no file of that name exists
// there, the bare name handed to the system loader's search order. The module
// is accepted only with all six entry points and a DZ_Version from 179 to 300.
// It is released when the object goes. Thread-safe: each component loads its
// own.
class CompressionModule {
 public:
  explicit CompressionModule(const std::string& directory);
  ~CompressionModule();
  CompressionModule(const CompressionModule&) = delete;
  CompressionModule& operator=(const CompressionModule&) = delete;

  ModuleLoadStatus status() const { return status_; }
  // The path or bare name that was handed to the loader.
  const std::string& path_tried() const { return path_tried_; }
  // Valid only when status() is kLoaded.
  const CompressionModuleEntryPoints& entry_points() const { return entry_points_; }

 private:
  void* handle_ = nullptr;
  ModuleLoadStatus status_ = ModuleLoadStatus::kNotLoaded;
  std::string path_tried_;
  CompressionModuleEntryPoints entry_points_;
};

}  // namespace kestrix
