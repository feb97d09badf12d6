// SPDX-License-Identifier: MIT
#include "packing/media_scan.hpp"

#include <climits>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "packing/path_pattern.hpp"
#include "packing/string_helpers.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

constexpr const char* kSubimagesSuffix = " SUBIMAGES.TXT";
constexpr const char* kAtlasSuffix = ".ATLAS";
// The companions of a media file, in the order its package holds them.
constexpr const char* kCompanionSuffixes[] = {" subimages.txt", ".atlas"};

// Folders the walk holds open at once. A deeper walk closes the shallower
// ones and opens them again when it comes back up to them.
constexpr size_t kOpenFolderLimit = 64;

// The manifest separates fields with commas and uses "/" as its delimiter,
// so a relative path with a comma or a backslash cannot be stored.
bool CanStoreInManifest(const std::string& relative_path) {
  return relative_path.find_first_of(",\\") == std::string::npos;
}

// A companion file of one folder, under its upper-cased name.
struct Companion {
  std::string key;
  const DirectoryEntry* entry;
};

// One folder on the walk's current path.
struct Level {
  OpenFolder folder;  // closed while the walk is far below it
  std::string name;   // as its parent lists it
  FileIdentity identity;
  size_t path_length = 0;  // of the walk's path up to and including its "/"
  std::vector<DirectoryEntry> subfolders;
  size_t next = 0;  // the next subfolder to scan
};

// A folder the walk has scanned, to find it again when a link leads to it.
struct ScannedFolder {
  std::string name;
  FileIdentity parent;
  bool is_root = false;
  bool on_path = true;
};

class Walk {
 public:
  Walk(const std::string& folder, const std::string& mask, ScanContext& context)
      : context_(context), mask_(mask), path_(folder.ends_with('/') ? folder : folder + "/") {
    OpenFolder root = OpenFolder::At(nullptr, path_);
    if (!root.is_open()) throw Failure(RootErrorText(folder, root.error()));
    scanned_[root.identity()] = {"", {}, true, true};
    levels_.push_back({std::move(root), "", {}, path_.size(), {}, 0});
    levels_.back().identity = levels_.back().folder.identity();
  }

  void Run(Recurse recurse) {
    ScanFolder(recurse);
    while (recurse == Recurse::kYes && !levels_.empty()) {
      ThrowIfStopped();
      Level& level = levels_.back();
      if (level.next == level.subfolders.size()) {
        Leave();
      } else {
        const DirectoryEntry entry = std::move(level.subfolders[level.next++]);
        Enter(entry);
      }
    }
  }

 private:
  static std::string RootErrorText(const std::string& folder, int error) {
    // The caller's folder without the delimiter the run appended.
    const std::string name = folder.size() > 1 && folder.ends_with('/') ? folder.substr(0, folder.size() - 1) : folder;
    if (error == ENOENT) return "The media folder " + name + " does not exist";
    if (error == ENOTDIR) return "The media folder " + name + " is not a folder";
    return "Cannot read the media folder " + name + ": " + SystemErrorText(error);
  }

  void ThrowIfStopped() const {
    if (context_.stop_requested != nullptr && context_.stop_requested->load()) {
      throw Failure("The run was stopped");
    }
  }

  void Report(const std::string& text) const {
    if (context_.log_error) context_.log_error(text);
  }

  std::string RelativeOf(const std::string& full_path) const {
    return RightChars(full_path, static_cast<long>(full_path.size()) -
                                     static_cast<long>(context_.RootPrefixLength));
  }

  bool Excluded(const DirectoryEntry& entry) const {
    if (context_.exclude_patterns.empty()) return false;
    const bool is_folder = entry.error == 0 && (entry.attributes & kAttributeDirectory) != 0;
    return IsExcluded(context_.exclude_patterns, RelativeOf(path_) + entry.name, is_folder);
  }

  // Lists the folder on top of the path: records for its files, and its
  // subfolders kept for the walk.
  void ScanFolder(Recurse recurse) {
    Level& level = levels_.back();
    std::vector<DirectoryEntry> entries;
    const int error = ListFolder(level.folder, entries, identity_wanted_);
    if (error != 0) {
      if (levels_.size() == 1) throw Failure(RootErrorText(path_, error));
      Report("Cannot list folder " + path_ + ": " + SystemErrorText(error));
    }
    const std::vector<Companion> companions = CompanionsOf(entries);
    for (const DirectoryEntry& entry : entries) {
      ThrowIfStopped();
      if (Excluded(entry)) continue;
      if (entry.error != 0) {
        Report("Cannot read " + path_ + entry.name + ": " + SystemErrorText(entry.error));
      } else if ((entry.attributes & (kAttributeDirectory | kAttributeSystem)) == 0 &&
                 MatchesPattern(entry.name, mask_)) {
        AddFile(entry, companions);
      }
    }
    if (recurse == Recurse::kNo) return;
    for (DirectoryEntry& entry : entries) {
      constexpr unsigned kPassedOver = kAttributeHidden | kAttributeSystem | kAttributeVolumeLabel;
      if ((entry.attributes & kAttributeDirectory) != 0 && (entry.attributes & kPassedOver) == 0 &&
          !Excluded(entry)) {
        level.subfolders.push_back(std::move(entry));
      }
    }
  }

  // The regular files of a folder that are named like companions, in listing
  // order; the output container is nobody's companion.
  std::vector<Companion> CompanionsOf(const std::vector<DirectoryEntry>& entries) const {
    std::vector<Companion> companions;
    for (const DirectoryEntry& entry : entries) {
      if ((entry.attributes & (kAttributeDirectory | kAttributeSystem)) != 0 || entry.error != 0) continue;
      if (!IsCompanionName(entry.name)) continue;
      if (context_.excluded_file && entry.identity == *context_.excluded_file) continue;
      if (Excluded(entry)) continue;
      companions.push_back({UpperAscii(entry.name), &entry});
    }
    return companions;
  }

  void AddFile(const DirectoryEntry& entry, const std::vector<Companion>& companions) {
    if (IsCompanionName(entry.name)) return;
    if (context_.excluded_file && entry.identity == *context_.excluded_file) return;
    std::string full_path = path_ + entry.name;
    std::string relative_path = RelativeOf(full_path);
    if (!CanStoreInManifest(relative_path)) {
      Report("Passed over " + relative_path + ": a comma or backslash cannot be stored in the container");
      return;
    }
    if (full_path.size() >= PATH_MAX) {
      Report("Passed over " + relative_path + ": its path is too long for the system to open");
      return;
    }
    ScanRecord record{std::move(full_path), std::move(relative_path), {}};
    // Most folders hold no companion at all.
    if (!companions.empty()) {
      // The stem as the package builder takes it: the name up to its first dot, trimmed.
      const std::string stem = Trim(entry.name.substr(0, entry.name.find('.')));
      for (const char* suffix : kCompanionSuffixes) {
        const std::string* name = PickCompanion(companions, stem + suffix, record.relative_path);
        if (name != nullptr) record.companions.push_back(*name);
      }
    }
    context_.ScanList->push_back(record);
  }

  // The companion named `wanted` without regard to ASCII letter case: the one
  // of exactly that name when there is one, else the first in listing order.
  // Any other candidate (a file system that tells case apart may hold
  // several) is reported. nullptr when there is none.
  const std::string* PickCompanion(const std::vector<Companion>& companions, const std::string& wanted,
                                   const std::string& media_relative_path) const {
    const std::string key = UpperAscii(wanted);
    const auto [first, last] = std::equal_range(
        companions.begin(), companions.end(), Companion{key, nullptr},
        [](const Companion& a, const Companion& b) { return a.key < b.key; });
    if (first == last) return nullptr;
    auto chosen = std::find_if(first, last, [&](const Companion& c) { return c.entry->name == wanted; });
    if (chosen == last) chosen = first;
    const std::string folder = RelativeOf(path_);
    for (auto other = first; other != last; ++other) {
      if (other == chosen) continue;
      Report("Passed over " + folder + other->entry->name + ": " + folder + chosen->entry->name +
             " is the companion of " + media_relative_path +
             ", and names that differ only in letter case cannot both be packed");
    }
    if (path_.size() + chosen->entry->name.size() >= PATH_MAX) {
      Report("Passed over " + folder + chosen->entry->name + ": its path is too long for the system to open");
      return nullptr;
    }
    return &chosen->entry->name;
  }

  // The relative path of a scanned folder, with a trailing "/".
  std::string ScannedPath(FileIdentity identity) const {
    std::string path;
    for (auto found = scanned_.find(identity); found != scanned_.end() && !found->second.is_root;
         found = scanned_.find(found->second.parent)) {
      path.insert(0, found->second.name + "/");
    }
    return path;
  }

  void Enter(const DirectoryEntry& entry) {
    const size_t top = levels_.size() - 1;
    EnsureOpen(top);
    if (!levels_[top].folder.is_open()) return;
    OpenFolder folder = OpenFolder::At(&levels_[top].folder, entry.name);
    if (!folder.is_open()) {
      Report("Cannot list folder " + path_ + entry.name + "/: " + SystemErrorText(folder.error()));
      return;
    }
    const auto found = scanned_.find(folder.identity());
    if (found != scanned_.end()) {
      // A link back to a folder on the current path would make the walk
      // endless; one to a folder scanned before would multiply its records.
      if (!found->second.on_path) {
        Report("Passed over folder " + RelativeOf(path_) + entry.name + "/: it leads to the folder " +
               ScannedPath(folder.identity()) + ", scanned already");
      }
      return;
    }
    const FileIdentity identity = folder.identity();
    scanned_[identity] = {entry.name, levels_[top].identity, false, true};
    path_ += entry.name + "/";
    levels_.push_back({std::move(folder), entry.name, identity, path_.size(), {}, 0});
    ++open_count_;
    LimitOpenFolders();
    ScanFolder(Recurse::kYes);
  }

  void Leave() {
    Level& level = levels_.back();
    scanned_[level.identity].on_path = false;
    if (levels_.size() >= 2) {
      // The way back up is short when the parent is also this folder's "..",
      // as it is unless a link led here.
      Level& parent = levels_[levels_.size() - 2];
      if (!parent.folder.is_open() && parent.next < parent.subfolders.size() && level.folder.is_open()) {
        OpenFolder up = OpenFolder::At(&level.folder, "..");
        if (up.is_open() && up.identity() == parent.identity) {
          parent.folder = std::move(up);
          ++open_count_;
        }
      }
    }
    if (level.folder.is_open() && levels_.size() > 1) --open_count_;
    levels_.pop_back();
    if (!levels_.empty()) path_.resize(levels_.back().path_length);
  }

  // Opens the folder of level `index` again from the nearest open folder
  // above it, name by name. A folder that is no longer the one scanned ends
  // the scan of that level with a line.
  void EnsureOpen(size_t index) {
    if (levels_[index].folder.is_open()) return;
    size_t open = index;
    while (!levels_[open].folder.is_open()) --open;  // the root stays open
    for (size_t i = open + 1; i <= index; ++i) {
      OpenFolder folder = OpenFolder::At(&levels_[i - 1].folder, levels_[i].name);
      if (!folder.is_open() || folder.identity() != levels_[i].identity) {
        Report("Cannot list folder " + path_ + ": it was moved or replaced during the scan");
        levels_[index].next = levels_[index].subfolders.size();
        return;
      }
      levels_[i].folder = std::move(folder);
      ++open_count_;
    }
    LimitOpenFolders();
  }

  // Closes the shallowest open folders below the root until the limit holds;
  // the top of the path, which the walk needs next, stays open.
  void LimitOpenFolders() {
    for (size_t i = 1; open_count_ > kOpenFolderLimit && i + 1 < levels_.size(); ++i) {
      if (!levels_[i].folder.is_open()) continue;
      levels_[i].folder.Close();
      --open_count_;
    }
  }

  // A file's identity tells only whether it is the excluded file: it is read
  // where that is in doubt.
  FileIdentityWanted IdentityWanted() const {
    if (!context_.excluded_file) return [](const std::string&) { return false; };
    if (context_.excluded_file_name.empty()) return {};
    return [this](const std::string& name) { return name == context_.excluded_file_name; };
  }

  ScanContext& context_;
  const FileIdentityWanted identity_wanted_ = IdentityWanted();
  const std::string& mask_;
  std::string path_;  // the full path of the folder on top, with a trailing "/"
  std::vector<Level> levels_;
  std::unordered_map<FileIdentity, ScannedFolder, FileIdentityHash> scanned_;
  size_t open_count_ = 0;  // open folders below the root
};

}  // namespace

void ExcludeFile(const std::string& path, ScanContext& context) {
  context.excluded_file = IdentityOf(path);
  context.excluded_file_name = context.excluded_file ? SoleNameOf(path) : "";
}

bool IsCompanionName(const std::string& name) {
  const auto ends_with = [&name](std::string_view upper_suffix) {
    return name.size() >= upper_suffix.size() &&
           UpperAscii(std::string_view(name).substr(name.size() - upper_suffix.size())) == upper_suffix;
  };
  return ends_with(kSubimagesSuffix) || ends_with(kAtlasSuffix);
}

void FileSearch(const std::string& folder, const std::string& mask, Recurse recurse,
                ScanContext& context) {
  Walk walk(folder, mask, context);
  walk.Run(recurse);
}

}  // namespace kestrix
