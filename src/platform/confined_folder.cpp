// SPDX-License-Identifier: MIT
// Files staged below a confined folder: the record of each file and folder
// added, and the undoing of them all.
#include "platform/confined_folder.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/failure.hpp"
#include "platform/private_folder.hpp"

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
  if (folder) return std::string(relative());
  const size_t slash = relative().rfind('/');
  return slash == std::string_view::npos ? "" : std::string(relative().substr(0, slash));
}

std::string StagedFiles::ItemPlace::Name() const { return std::string(relative().substr(relative().rfind('/') + 1)); }

StagedFiles::FolderCache::~FolderCache() {
  if (descriptor_ >= 0) close(descriptor_);
}

int StagedFiles::FolderCache::Hold(const std::string& folder, int descriptor) {
  if (descriptor_ >= 0) close(descriptor_);
  folder_ = folder;
  descriptor_ = descriptor;
  return descriptor;
}

StagedFiles::StagedFiles(const ConfinedFolder& folder, Overwrite overwrite, Display display)
    : folder_(folder),
      overwrite_(overwrite),
      display_(std::move(display)),
      process_id_(private_folder_system::CurrentProcessId()) {}

StagedFiles::~StagedFiles() {
  if (!committed_) UndoAll();
}

StagedFiles::Item& StagedFiles::NewItem(std::string_view relative, bool folder) {
  static_assert(sizeof(void*) > 8 || sizeof(ItemPlace) == 16, "a staged item takes 16 bytes");
  constexpr size_t kLongestPath = (size_t{1} << 30) - 1;
  if (relative.size() > kLongestPath) {
    throw Failure("Cannot create " + std::string(folder ? "folder " : "file ") +
                  (display_ ? display_(relative.substr(0, 64)) : std::string(relative.substr(0, 64))) +
                  "...: the path is too long");
  }
  items_.emplace_back();
  Item& item = items_.back();
  item.relative_data = relative.data();
  item.relative_size = static_cast<uint32_t>(relative.size());
  item.folder = folder;
  return item;
}

std::string StagedFiles::DisplayOf(const ItemPlace& item) const {
  return display_ ? display_(item.relative()) : std::string(item.relative());
}

namespace {

// What a list of (item index, value) pairs, sorted by index, holds for
// `index`, or `none`.
template <typename Value>
Value ValueAt(const std::vector<std::pair<size_t, Value>>& list, size_t index, Value none) {
  const auto found = std::lower_bound(list.begin(), list.end(), index,
                                      [](const auto& pair, size_t wanted) { return pair.first < wanted; });
  return found != list.end() && found->first == index ? found->second : none;
}

}  // namespace

size_t StagedFiles::MadeFrom(const Item& item) const { return ValueAt(made_from_, IndexOf(item), kNone); }

StagedFiles::StagedName StagedFiles::BackupOf(const Item& item) const {
  return ValueAt(backups_, IndexOf(item), StagedName{});
}

StagedFiles::StagedName StagedFiles::NewName() {
  static std::atomic<uint32_t> counter{0};
  uint32_t number = 0;
  while (number == 0) number = ++counter;
  return {number};
}

void StagedFiles::AddFolder(std::string_view relative) { FolderOf(NewItem(relative, true), true); }

size_t StagedFiles::PlanFile(std::string_view relative) {
  Item& item = NewItem(relative, false);
  FolderOf(item, true);
  item.temporary = NewName();
  return IndexOf(item);
}

void StagedFiles::AddFile(std::string_view relative, const std::function<void(const Sink&)>& fill,
                          const FileStamp& stamp) {
  WriteFile(PlanFile(relative), fill, stamp, folders_);
}

void StagedFiles::UndoAll() {
  for (size_t i = items_.size(); i-- > 0;) Undo(items_[i]);
  items_.clear();
  made_from_.clear();
  backups_.clear();
}

}  // namespace kestrix
