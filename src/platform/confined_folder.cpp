// SPDX-License-Identifier: MIT
// Files staged below a confined folder: the record of each file and folder
// added, and the undoing of them all.
#include "platform/confined_folder.hpp"

#include <unistd.h>

namespace kestrix {

std::vector<std::string> SplitRelativePath(const std::string& relative) {
  std::vector<std::string> parts;
  if (relative.empty()) return parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

std::string StagedFiles::ItemPlace::FolderPath() const {
  if (folder) return relative;
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? "" : relative.substr(0, slash);
}

std::string StagedFiles::ItemPlace::Name() const { return relative.substr(relative.rfind('/') + 1); }

StagedFiles::StagedFiles(const ConfinedFolder& folder, Overwrite overwrite) : folder_(folder), overwrite_(overwrite) {}

StagedFiles::~StagedFiles() {
  if (!committed_) UndoAll();
  if (cached_descriptor_ >= 0) close(cached_descriptor_);
}

StagedFiles::Item& StagedFiles::NewItem(const std::string& relative, const std::string& display, bool folder) {
  items_.emplace_back();
  Item& item = items_.back();
  item.relative = relative;
  item.display = display;
  item.folder = folder;
  return item;
}

void StagedFiles::AddFolder(const std::string& relative, const std::string& display) {
  FolderOf(NewItem(relative, display, true), true);
}

void StagedFiles::UndoAll() {
  for (size_t i = items_.size(); i-- > 0;) Undo(items_[i]);
  items_.clear();
}

}  // namespace kestrix
