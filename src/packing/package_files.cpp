// SPDX-License-Identifier: MIT
// The files of a package, opened relative to the media folder that the scan walked.
#include "packing/package_files.hpp"

#include <unistd.h>

#include <utility>

namespace kestrix {

PackageFiles::~PackageFiles() {
  for (const FileBelow& file : files) {
    if (file.descriptor >= 0) close(file.descriptor);
  }
}

PackageFiles::PackageFiles(PackageFiles&& other) noexcept : files(std::move(other.files)) { other.files.clear(); }

PackageFiles& PackageFiles::operator=(PackageFiles&& other) noexcept {
  if (this != &other) {
    PackageFiles old(std::move(*this));
    files = std::move(other.files);
    other.files.clear();
  }
  return *this;
}

PackageFiles PackageFileOpener::Open(const ScanRecord& record) {
  // The scan gives each full path as the root's text followed by the
  // relative path.
  const std::string& full = record.full_path;
  const std::string root = full.substr(0, full.size() - record.relative_path.size());
  if (root != root_ || !folder_.is_open()) {
    root_ = root;
    folder_ = OpenFolder::At(nullptr, root.empty() ? "." : root);
    root_resolved_ = confine_ ? ResolvedPath(root.empty() ? "." : root) : "";
  }
  PackageFiles opened;
  opened.files.reserve(1 + record.companions.size());
  opened.files.push_back(OpenFileBelow(folder_, record.relative_path, confine_, root_resolved_));
  const std::string folder = record.relative_path.substr(0, record.relative_path.rfind('/') + 1);
  for (const std::string& companion : record.companions) {
    opened.files.push_back(OpenFileBelow(folder_, folder + companion, confine_, root_resolved_));
  }
  return opened;
}

}  // namespace kestrix
