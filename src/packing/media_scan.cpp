// SPDX-License-Identifier: MIT
// The media scan: the walk down the media folder tree, one scan record per media file with
// its companions, and the files and folders a run leaves out.
#include "packing/media_scan.hpp"


#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "packing/container_reader.hpp"
#include "packing/letter_case.hpp"
#include "packing/path_pattern.hpp"
#include "packing/string_helpers.hpp"
#include "platform/absolute_path.hpp"
#include "platform/atomic_file.hpp"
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

// The characters of a relative path that the manifest cannot hold. The walk
// tells them apart per folder as it enters it, and per file by its name only,
// so that no file's whole path is searched again.
struct RefusedCharacters {
  bool line_break = false;
  bool comma = false;  // or backslash

  static RefusedCharacters Of(std::string_view text) {
    RefusedCharacters found;
    for (const char c : text) {
      found.line_break |= c == '\r' || c == '\n';
      found.comma |= c == ',' || c == '\\';
    }
    return found;
  }
  RefusedCharacters With(std::string_view name) const {
    const RefusedCharacters own = Of(name);
    return {line_break || own.line_break, comma || own.comma};
  }
};

// Why a relative path cannot be stored in the manifest, or nullptr when it
// can. The manifest separates fields with commas, uses "/" as its delimiter
// and holds no line breaks, so readers that split it at any of these would
// take such a name apart.
const char* ManifestRefusal(RefusedCharacters relative_path) {
  if (relative_path.line_break) return "a line break cannot be stored in the container";
  if (relative_path.comma) return "a comma or backslash cannot be stored in the container";
  return nullptr;
}

// The fewest bytes a package of one entry named `name` takes in the data
// area: its local header and central directory entry, each with the name,
// the end record, and nothing for the data, padded to a multiple of 4.
uint64_t SmallestPackageShare(size_t name_length) {
  constexpr uint64_t kLocalHeader = 30;
  constexpr uint64_t kCentralHeader = 46;
  return kLocalHeader + kCentralHeader + 2 * static_cast<uint64_t>(name_length);
}

// A companion file of one folder, under its case-folded name.
struct Companion {
  std::string key;
  const DirectoryEntry* entry;
  // A media file of the folder asks for exactly this name.
  bool asked_exactly = false;
  // A media file took it, or it was named in a line of its own.
  bool accounted_for = false;
};

// The first media file that took a companion of a name that several
// companions share (a file system that tells case apart may hold
// "hero.atlas" and "HERO.ATLAS"): what the line of each one left over names.
struct CompanionClash {
  size_t group;   // the first companion of that name
  size_t chosen;  // the one the media file took
  std::string media_relative_path;
};

// One folder's entries as the walk read them, and errno when it could not
// read them to their end.
struct Listing {
  std::vector<DirectoryEntry> entries;
  int error = 0;
};

// The listings of folders below a link to a folder, by folder identity: such
// a folder may be reached along many paths (a tree that multiplies itself
// through links reaches one folder along millions), and its listing is read
// once per run and taken again for every path. A folder reached only along
// its real path is read once anyway, so it is not kept. Past kEntryLimit
// entries kept, further listings are read again where needed.
class ListingCache {
 public:
  std::shared_ptr<const Listing> Find(const FileIdentity& identity) const {
    const auto found = listings_.find(identity);
    return found == listings_.end() ? nullptr : found->second;
  }
  void Keep(const FileIdentity& identity, const std::shared_ptr<const Listing>& listing) {
    if (entry_count_ + listing->entries.size() > kEntryLimit) return;
    entry_count_ += listing->entries.size();
    listings_.emplace(identity, listing);
  }

 private:
  static constexpr size_t kEntryLimit = 100000;
  std::unordered_map<FileIdentity, std::shared_ptr<const Listing>, FileIdentityHash> listings_;
  size_t entry_count_ = 0;
};

// One folder on the walk's current path.
struct Level {
  OpenFolder folder;  // closed while the walk is far below it, or never opened when its listing was kept
  std::string name;   // as its parent lists it
  FileIdentity identity;
  size_t path_length = 0;  // of the walk's path up to and including its "/"
  bool below_link = false;  // the path reached it through a link to a folder
  RefusedCharacters refused;  // in its path below the root
  std::shared_ptr<const Listing> listing;
  std::vector<size_t> subfolders;  // positions in the listing
  size_t next = 0;  // the next subfolder to scan
};

// Whether the walk appends records and says what it finds, or only counts
// what its records would take in a container.
enum class WalkMode { kRecords, kCount };

class Walk {
 public:
  Walk(const std::string& folder, const std::string& mask, ScanContext& context, ListingCache& cache,
       WalkMode mode, size_t first_index)
      : context_(context),
        mask_(mask),
        cache_(cache),
        counting_(mode == WalkMode::kCount),
        folder_(folder),
        path_(folder.ends_with('/') ? folder : folder + "/"),
        first_index_(first_index) {
    OpenFolder root = OpenFolder::At(nullptr, path_);
    if (!root.is_open()) throw Failure(RootErrorText(folder, root.error()));
    on_path_.insert(root.identity());
    if (context_.confine) {
      confine_root_ = ResolvedPath(path_);
      if (confine_root_.empty()) throw Failure(RootErrorText(folder, ENOENT));
    }
    const FileIdentity identity = root.identity();
    levels_.push_back({std::move(root), "", identity, path_.size(), false, {}, nullptr, {}, 0});
    levels_.back().refused = RefusedCharacters::Of(RelativeOf(path_));
  }

  void Run(Recurse recurse) {
    ScanFolder(recurse);
    while (recurse == Recurse::kYes && !levels_.empty()) {
      ThrowIfStopped();
      Level& level = levels_.back();
      if (level.next == level.subfolders.size()) {
        Leave();
      } else {
        // The listing stays where it is while the level is moved.
        const DirectoryEntry& entry = level.listing->entries[level.subfolders[level.next++]];
        Enter(entry);
      }
    }
  }

 private:
  // The caller's folder without the delimiter the run appended.
  static std::string RootName(const std::string& folder) {
    return folder.size() > 1 && folder.ends_with('/') ? folder.substr(0, folder.size() - 1) : folder;
  }

  static std::string RootErrorText(const std::string& folder, int error) {
    const std::string name = RootName(folder);
    if (error == ENOENT) return "The media folder " + name + " does not exist";
    if (error == ENOTDIR) return "The media folder " + name + " is not a folder";
    return "Cannot read the media folder " + name + ": " + SystemErrorText(error);
  }

  void ThrowIfStopped() const {
    if (context_.stop_requested != nullptr && context_.stop_requested->load()) {
      throw Failure("The run was stopped");
    }
  }

  void Report(ProblemKind kind, const std::string& path, const std::string& reason) const {
    if (context_.log_error && !counting_) context_.log_error({kind, path, reason});
  }

  size_t RelativeLength(size_t full_length) const {
    return full_length > context_.RootPrefixLength ? full_length - context_.RootPrefixLength : 0;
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
    if (context_.log_folder && !counting_) context_.log_folder(path_);
    if (level.listing == nullptr) level.listing = ReadListing(level);
    const int error = level.listing->error;
    if (error != 0) {
      if (levels_.size() == 1) throw Failure(RootErrorText(path_, error));
      Report(ProblemKind::kCannotListFolder, path_, SystemErrorText(error));
    }
    std::vector<const DirectoryEntry*> entries;
    entries.reserve(level.listing->entries.size());
    for (const DirectoryEntry& entry : level.listing->entries) entries.push_back(&entry);
    if (!confine_root_.empty()) PassOverLinksLeadingOut(entries);
    std::vector<Companion> companions = CompanionsOf(entries);
    std::vector<CompanionClash> clashes;
    for (const DirectoryEntry* listed : entries) {
      const DirectoryEntry& entry = *listed;
      ThrowIfStopped();
      const bool is_folder = (entry.attributes & kAttributeDirectory) != 0 && entry.error == 0;
      if (Excluded(entry)) {
        LeftOut(entry, is_folder, "excluded");
      } else if (entry.error != 0) {
        Report(ProblemKind::kCannotRead, path_ + entry.name, SystemErrorText(entry.error));
      } else if (entry.leads_nowhere) {
        // Mostly a mistake that leaves a game without a file; a hidden one
        // (an editor's lock file) is left alone like other hidden entries.
        if ((entry.attributes & kAttributeHidden) == 0) {
          Report(ProblemKind::kPassedOver, RelativeOf(path_) + entry.name, "the link leads nowhere");
        } else {
          LeftOut(entry, false, "a hidden link that leads nowhere");
        }
      } else if ((entry.attributes & (kAttributeDirectory | kAttributeSystem)) == 0 &&
                 MatchesPattern(entry.name, mask_)) {
        AddFile(entry, companions, clashes);
      } else if (!is_folder) {
        LeftOut(entry, false, "neither a file nor a folder");
      }
    }
    ReportLeftOverCompanions(companions, clashes);
    if (recurse == Recurse::kNo) return;
    for (const DirectoryEntry* listed : entries) {
      const DirectoryEntry& entry = *listed;
      if ((entry.attributes & kAttributeDirectory) == 0 || entry.error != 0 || Excluded(entry)) continue;
      if (context_.work_folder && entry.identity == *context_.work_folder) {
        LeftOut(entry, true, "the run's work folder");
      } else if ((entry.attributes & kAttributeHidden) != 0) {
        LeftOut(entry, true, "hidden folder");
      } else if ((entry.attributes & (kAttributeSystem | kAttributeVolumeLabel)) != 0) {
        LeftOut(entry, true, "system folder");
      } else {
        level.subfolders.push_back(static_cast<size_t>(listed - level.listing->entries.data()));
      }
    }
  }

  // The listing of the folder on top of the path, which is open; kept for
  // other paths to it when the path came through a link to a folder.
  std::shared_ptr<const Listing> ReadListing(const Level& level) {
    auto listing = std::make_shared<Listing>();
    listing->error = ListFolder(level.folder, listing->entries, identity_wanted_);
    if (level.below_link) cache_.Keep(level.identity, listing);
    return listing;
  }

  // Says on the side why an entry is left out without an error line.
  void LeftOut(const DirectoryEntry& entry, bool is_folder, const char* why) const {
    if (!context_.log_left_out || counting_) return;
    context_.log_left_out(PrintableText(RelativeOf(path_) + entry.name + (is_folder ? "/" : "")) + " (" + why +
                          ")");
  }

  // With confinement, a link whose target lies outside the media folder is
  // named and taken out of the listing: no record, nobody's companion, not
  // walked.
  void PassOverLinksLeadingOut(std::vector<const DirectoryEntry*>& entries) const {
    std::erase_if(entries, [this](const DirectoryEntry* listed) {
      const DirectoryEntry& entry = *listed;
      if (!entry.is_link || entry.error != 0 || entry.leads_nowhere || Excluded(entry)) return false;
      if (IsInside(ResolvedPath(path_ + entry.name))) return false;
      const bool is_folder = (entry.attributes & kAttributeDirectory) != 0;
      Report(ProblemKind::kPassedOver, RelativeOf(path_) + entry.name + (is_folder ? "/" : ""),
             "the link leads outside the media folder");
      return true;
    });
  }

  bool IsInside(const std::string& resolved) const {
    if (resolved.empty() || !resolved.starts_with(confine_root_)) return false;
    if (resolved.size() == confine_root_.size()) return true;
    const char last = confine_root_.back();
    const char next = resolved[confine_root_.size()];
    return last == '/' || last == '\\' || next == '/' || next == '\\';
  }

  // Whether the scan takes the entry as a media file (AddFile may still pass
  // it over).
  bool IsMediaCandidate(const DirectoryEntry& entry) const {
    return entry.error == 0 && !entry.leads_nowhere &&
           (entry.attributes & (kAttributeDirectory | kAttributeSystem)) == 0 && !IsCompanionName(entry.name) &&
           MatchesPattern(entry.name, mask_) && !Excluded(entry);
  }

  // The stem as the package builder takes it: the name up to its first dot, trimmed.
  static std::string StemOf(const std::string& name) { return Trim(name.substr(0, name.find('.'))); }

  // The regular files of a folder that are named like companions, by
  // case-folded name and in listing order within one; the output container
  // is nobody's companion.
  std::vector<Companion> CompanionsOf(const std::vector<const DirectoryEntry*>& entries) const {
    std::vector<Companion> companions;
    for (const DirectoryEntry* listed : entries) {
      const DirectoryEntry& entry = *listed;
      if ((entry.attributes & (kAttributeDirectory | kAttributeSystem)) != 0 || entry.error != 0) continue;
      if (!IsCompanionName(entry.name)) continue;
      if (context_.excluded_file && entry.identity == *context_.excluded_file) continue;
      if (Excluded(entry)) continue;
      companions.push_back({CaseFolded(entry.name), &entry});
    }
    // Most folders hold no companion at all.
    if (companions.empty()) return companions;
    std::stable_sort(companions.begin(), companions.end(),
                     [](const Companion& a, const Companion& b) { return a.key < b.key; });
    std::unordered_set<std::string> asked;
    for (const DirectoryEntry* entry : entries) {
      if (!IsMediaCandidate(*entry)) continue;
      for (const char* suffix : kCompanionSuffixes) asked.insert(StemOf(entry->name) + suffix);
    }
    for (Companion& companion : companions) companion.asked_exactly = asked.contains(companion.entry->name);
    return companions;
  }

  void AddFile(const DirectoryEntry& entry, std::vector<Companion>& companions,
               std::vector<CompanionClash>& clashes) {
    if (IsCompanionName(entry.name)) return;
    // The output's temporary files are of this form too.
    if (OwnFileOwner(entry.name) != 0) {
      LeftOutOwnFile(entry);
      return;
    }
    if (context_.excluded_file && entry.identity == *context_.excluded_file) {
      LeftOut(entry, false, "the output");
      return;
    }
    const RefusedCharacters refused = levels_.back().refused.With(entry.name);
    const size_t full_length = path_.size() + entry.name.size();
    if (const char* refusal = ManifestRefusal(refused)) {
      if (counting_) return;
      Report(ProblemKind::kPassedOver, RelativeOf(path_ + entry.name), refusal);
      return;
    }
    // A count needs only the lengths of the paths.
    ScanRecord record;
    if (!counting_) {
      record.full_path = path_ + entry.name;
      record.relative_path = RelativeOf(record.full_path);
    }
    // Most folders hold no companion at all.
    if (!companions.empty()) {
      const std::string stem = StemOf(entry.name);
      for (const char* suffix : kCompanionSuffixes) {
        const std::string* name = PickCompanion(companions, stem + suffix, record.relative_path, clashes);
        if (name != nullptr) record.companions.push_back(*name);
      }
    }
    CountTowardsCapacity(record, entry.name, RelativeLength(full_length));
    if (!counting_) context_.ScanList->push_back(record);
    ++records_;
  }

  // A tree that holds more than a container can (links that lead to one
  // folder along many paths multiply it quickly) ends the run here, before
  // anything is compressed, rather than when the container is laid out.
  // What is counted is the least each record takes: its manifest entry with
  // one-digit sizes and offsets, and a package of empty entries.
  void CountTowardsCapacity(const ScanRecord& record, const std::string& name, size_t relative_length) {
    const size_t index = first_index_ + records_;
    constexpr uint64_t kEndRecord = 22;
    // "<path>,package.<index>,<size>,<offset>" and the comma before the next.
    manifest_bytes_ += relative_length + 8 + std::to_string(index).size() + 1 + 1 + 4;
    data_area_bytes_ += SmallestPackageShare(name.size()) + kEndRecord;
    for (const std::string& companion : record.companions) data_area_bytes_ += SmallestPackageShare(companion.size());
    if (manifest_bytes_ <= context_.capacity && data_area_bytes_ <= context_.capacity) return;
    throw Failure("The media folder " + RootName(path_.substr(0, context_.RootPrefixLength)) + " holds more files than a container can hold: after " +
                  std::to_string(index + 1) + " files its manifest or its packages pass " +
                  std::to_string(context_.capacity) +
                  " bytes (a folder that links to another along several paths is packed under each)");
  }

  // The temporary and set-aside files of Kestrix's own runs (packs, the
  // window's, extractions), living or killed, are nobody's media; what a
  // killed run left goes, when the run may write.
  void LeftOutOwnFile(const DirectoryEntry& entry) const {
    // The count ahead of the walk removes nothing: the walk itself removes a
    // killed run's file and says so.
    if (counting_) return;
    // A folder reached along several paths lists the file under each; once
    // removed along the first, it is gone from the others too.
    const bool removed = context_.remove_left_files &&
                         (RemoveLeftOwnFile(path_, entry.name) || !IdentityOf(path_ + entry.name));
    const bool aside = entry.name.ends_with(".old");
    LeftOut(entry, false,
            removed ? (aside ? "a killed run's set-aside file, removed" : "a killed run's temporary file, removed")
                    : (aside ? "a run's set-aside file" : "a run's temporary file"));
  }

  // The companion named `wanted` without regard to letter case (see
  // CaseFolded): the one of exactly that name when there is one, else the
  // first in listing order that no media file of the folder asks for by
  // exactly its name, else the first. The first media file that takes one of
  // several candidates goes into `clashes`, for the line of each candidate
  // no media file takes. nullptr when there is none.
  const std::string* PickCompanion(std::vector<Companion>& companions, const std::string& wanted,
                                   const std::string& media_relative_path, std::vector<CompanionClash>& clashes) {
    const std::string key = CaseFolded(wanted);
    const auto [first, last] = std::equal_range(
        companions.begin(), companions.end(), Companion{key, nullptr},
        [](const Companion& a, const Companion& b) { return a.key < b.key; });
    if (first == last) return nullptr;
    auto chosen = std::find_if(first, last, [&](const Companion& c) { return c.entry->name == wanted; });
    if (chosen == last) chosen = std::find_if(first, last, [](const Companion& c) { return !c.asked_exactly; });
    if (chosen == last) chosen = first;
    const auto group = static_cast<size_t>(first - companions.begin());
    if (last - first > 1 && std::none_of(clashes.begin(), clashes.end(),
                                         [group](const CompanionClash& clash) { return clash.group == group; })) {
      clashes.push_back({group, static_cast<size_t>(chosen - companions.begin()), media_relative_path});
    }
    chosen->accounted_for = true;
    return &chosen->entry->name;
  }

  // One line for each companion that no media file took where another of
  // its name in other letter case went into a package: a file system that
  // tells case apart holds both, and a package cannot.
  void ReportLeftOverCompanions(const std::vector<Companion>& companions,
                                const std::vector<CompanionClash>& clashes) const {
    const std::string folder = RelativeOf(path_);
    for (const CompanionClash& clash : clashes) {
      const Companion& chosen = companions[clash.chosen];
      for (size_t i = clash.group; i < companions.size() && companions[i].key == chosen.key; ++i) {
        if (companions[i].accounted_for) continue;
        Report(ProblemKind::kPassedOver, folder + companions[i].entry->name,
               ShownPath(folder + chosen.entry->name) + " is the companion of " +
                   ShownPath(clash.media_relative_path) +
                   ", and names that differ only in letter case cannot both be packed");
      }
    }
  }

  void Enter(const DirectoryEntry& entry) {
    const size_t top = levels_.size() - 1;
    // A folder whose listing was kept is not opened: the listing names its
    // identity, and the walk opens it only when it must list a folder below.
    std::shared_ptr<const Listing> listing = cache_.Find(entry.identity);
    OpenFolder folder;
    if (listing == nullptr) {
      EnsureOpen(top);
      if (!levels_[top].folder.is_open()) return;
      folder = OpenSubfolder(levels_[top].folder, entry);
      if (!folder.is_open() && folder.error() == EXDEV && !confine_root_.empty()) {
        Report(ProblemKind::kPassedOver, RelativeOf(path_) + entry.name + "/", "the link leads outside the media folder");
        return;
      }
      if (!folder.is_open()) {
        Report(ProblemKind::kCannotListFolder, path_ + entry.name + "/", SystemErrorText(folder.error()));
        return;
      }
    }
    const FileIdentity identity = folder.is_open() ? folder.identity() : entry.identity;
    // A link back to a folder on the current path would make the walk
    // endless; it says "this folder is also here" and is cut without a line.
    // Every other way to a folder is walked, so a folder reached by several
    // paths gets its records under each of them.
    if (on_path_.contains(identity)) {
      LeftOut(entry, true, "a link back to a folder above it");
      return;
    }
    if (entry.is_link) CountAhead();
    on_path_.insert(identity);
    path_ += entry.name + "/";
    const bool opened = folder.is_open();
    const bool below_link = levels_[top].below_link || entry.is_link;
    const RefusedCharacters refused = levels_[top].refused.With(entry.name);
    levels_.push_back(
        {std::move(folder), entry.name, identity, path_.size(), below_link, refused, std::move(listing), {}, 0});
    if (opened) {
      ++open_count_;
      LimitOpenFolders();
    }
    ScanFolder(Recurse::kYes);
  }

  // Opens a subfolder to walk. With confinement the folder is opened where
  // nothing on the way leads out of the media folder, at the moment it is
  // opened, whatever the listing found: by its name when it is no link, else
  // beneath the media folder's own descriptor (EXDEV where it leads outside).
  OpenFolder OpenSubfolder(const OpenFolder& parent, const DirectoryEntry& entry) const {
    if (confine_root_.empty()) return OpenFolder::At(&parent, entry.name);
    if (!entry.is_link) {
      OpenFolder folder = OpenFolder::AtWithoutLinks(parent, entry.name);
      if (folder.is_open() || (folder.error() != ELOOP && folder.error() != ENOTDIR)) return folder;
    }
    const std::string relative = path_.substr(levels_.front().path_length) + entry.name;
    return OpenFolder::Beneath(levels_.front().folder, relative, confine_root_);
  }

  // Before the walk first follows a link to a folder, which may lead to one
  // folder along more paths than a container can hold records for, a walk
  // of the whole tree counts what its records take, without keeping them, so
  // such a tree ends with its error in the memory of the folders on one path
  // and the listings kept. The listings it reads below links are kept for
  // this walk too, so each such folder is read once.
  void CountAhead() {
    if (counting_ || counted_) return;
    counted_ = true;
    Walk count(folder_, mask_, context_, cache_, WalkMode::kCount, first_index_);
    count.Run(Recurse::kYes);
  }

  void Leave() {
    Level& level = levels_.back();
    if (levels_.size() > 1) on_path_.erase(level.identity);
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
        Report(ProblemKind::kCannotListFolder, path_, "it was moved or replaced during the scan");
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
  ListingCache& cache_;
  const bool counting_;
  bool counted_ = false;  // the count ahead has been done
  const std::string folder_;  // as the caller gave it
  std::string path_;  // the full path of the folder on top, with a trailing "/"
  // The index in ScanList of the walk's first record, and the records so far.
  const size_t first_index_;
  size_t records_ = 0;
  std::vector<Level> levels_;
  // The media folder with every link resolved, when links must not lead out
  // of it.
  std::string confine_root_;
  // The folders on the walk's current path, the root included.
  std::unordered_set<FileIdentity, FileIdentityHash> on_path_;
  // Lower bounds of what the records so far take in the container.
  uint64_t manifest_bytes_ = 0;
  uint64_t data_area_bytes_ = 0;
  size_t open_count_ = 0;  // open folders below the root
};

}  // namespace

void ExcludeFile(const std::string& path, ScanContext& context) {
  context.excluded_file = IdentityOf(path);
  context.excluded_file_name = context.excluded_file ? SoleNameOf(path) : "";
}

void ExcludeRunFiles(const std::string& output_file, const std::string& work_folder, ScanContext& context) {
  static_cast<void>(output_file);  // its temporary files are known by their names
  if (!work_folder.empty()) context.work_folder = IdentityOf(work_folder);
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
  ListingCache cache;
  Walk walk(folder, mask, context, cache, WalkMode::kRecords, context.ScanList->size());
  walk.Run(recurse);
}

}  // namespace kestrix
