// SPDX-License-Identifier: MIT
// Getting the files back out of a container: every name checked and every file planned before
// anything is written, then the files staged and put in place, or written to a stream.
#include "packing/container_extract.hpp"

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "archive/compression_module/entry_metadata.hpp"
#include "archive/zip_package.hpp"
#include "packing/container_check.hpp"
#include "packing/ordered_work.hpp"
#include "packing/path_pattern.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

// One file or folder that the extraction makes. Its target path lies in the
// plan's block of targets (ExtractionPlan::Target), so that a plan of a
// million items takes a few dozen bytes each.
struct PlannedItem {
  static constexpr uint32_t kEntries = uint32_t{1} << 30;  // a package's entries that an item can name

  uint64_t target_start = 0;  // in the plan's block of targets
  uint32_t target_length = 0;
  uint32_t record = 0;
  uint32_t entry : 30 = 0;
  uint32_t folder : 1 = 0;
  uint32_t duplicate : 1 = 0;  // the same bytes go to this target from an earlier entry
  // The size and CRC of the entry, as its zip directory lists them: for the
  // comparison with a later entry of the same target, and the free space.
  uint32_t crc = 0;
  uint64_t size = 0;
};
static_assert(sizeof(PlannedItem) == 32, "a planned item takes 32 bytes");

// The first item of each target, as a hash table of item indexes over the
// plan's targets (open addressing): some 8 bytes an item, where a map of
// strings took a node and a copy of the path each.
class FirstWriters {
 public:
  // The index of the item that writes the target of item `item` (`target`)
  // first, which is `item` itself when it is the first; `target_of` gives
  // an item's target.
  template <typename TargetOf>
  uint32_t FindOrAdd(std::string_view target, uint32_t item, const TargetOf& target_of) {
    if ((count_ + 1) * 2 > slots_.size()) Grow(target_of);
    for (size_t at = Hash(target) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == kEmpty) {
        slots_[at] = item;
        ++count_;
        return item;
      }
      if (target_of(slots_[at]) == target) return slots_[at];
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static size_t Hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
  template <typename TargetOf>
  void Grow(const TargetOf& target_of) {
    std::vector<uint32_t> old(std::max<size_t>(64, slots_.size() * 2), kEmpty);
    old.swap(slots_);
    for (const uint32_t item : old) {
      if (item == kEmpty) continue;
      size_t at = Hash(target_of(item)) & (slots_.size() - 1);
      while (slots_[at] != kEmpty) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = item;
    }
  }
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// At most this many bytes of one record's files are held in memory until
// they are written; a record with more is unpacked as it is written, a chunk
// at a time.
constexpr uint64_t kHeldRecordBytes = uint64_t{4} << 20;
// The threads that read the packages ahead of the plan and that write the
// files, and how far ahead of the one told they may be: the zip directories
// of kBatchesAhead batches of kListingBatch records wait, and a thread holds
// the files of one record of at most kHeldRecordBytes while it writes them.
// Batches of files written hold nothing, so that a long one does not hold
// up the other thread.
constexpr size_t kReadThreads = 2;
constexpr size_t kBatchesWritten = 32;
constexpr size_t kRecordsInBatch = 64;
constexpr size_t kListingBatch = 16;
constexpr size_t kBatchesAhead = 4;

}  // namespace

class ExtractionPlan {
 public:
  // `folder` is null when the extraction folder does not exist yet; with an
  // empty `folder_path` there is no target at all, and only what depends on
  // the container alone is checked.
  // Each problem goes to `problem` as it is found, and is counted.
  ExtractionPlan(const ContainerReader& reader, const ConfinedFolder* folder, const std::string& folder_path,
                 Overwrite overwrite, ProblemSink problem)
      : reader_(reader),
        folder_(folder),
        folder_path_(folder_path),
        overwrite_(overwrite),
        room_(folder_path.empty() ? FileSystemRoom{} : RoomAt(folder_path)),
        problem_(std::move(problem)) {}

  std::vector<PlannedItem> items;
  size_t problem_count = 0;

  void Problem(const std::string& text) {
    ++problem_count;
    if (problem_) problem_(text);
  }

  // Record `index`, every entry unpacked and its CRC checked now.
  void AddCheckedRecord(size_t index) {
    std::vector<ZipEntry> entries;
    try {
      entries = CheckPackage(reader_, index);
    } catch (const Failure& failure) {
      if (MediaFolder(index)) Problem(failure.what());
      return;
    }
    AddRecord(index, entries);
  }

  // What the zip directory of record `index` lists, once the sizes it declares
  // are sound, or what is wrong with it, and what its entries declare they
  // unpack to (each entry counted up to max_size + 1; 0 when it is no zip
  // archive). The entries' bytes are checked when they are written. Called
  // from any thread.
  struct Listing {
    std::vector<ZipEntry> entries;
    bool opened = false;  // the zip archive opened; `entries` holds its entries
    std::optional<std::string> failure;
    uint64_t declared = 0;
  };
  Listing List(size_t index, uint64_t max_size) const {
    Listing listing;
    const PackageBytes bytes(reader_, index);
    std::unique_ptr<ZipPackage> package;
    try {
      package = OpenPackageArchive(reader_, index, bytes.source());
    } catch (const Failure& failure) {
      listing.failure = failure.what();
      return listing;
    }
    listing.opened = true;
    listing.entries = package->entries();
    for (const ZipEntry& entry : listing.entries) listing.declared += std::min(entry.size, max_size + 1);
    if (const std::string problem = DeclaredSizeProblem(listing.entries, bytes.source().Size()); !problem.empty()) {
      listing.failure = reader_.name() + ": " + reader_.RecordLabel(index) + ": " + problem;
    }
    return listing;
  }

  // Record `index` with what List found.
  void AddListing(size_t index, const Listing& listing) {
    if (listing.failure) {
      if (MediaFolder(index)) Problem(*listing.failure);
      return;
    }
    AddRecord(index, listing.entries);
  }

  // Record `index`, whose package holds `entries` (checked already). With a
  // selection, only its entries that the selection takes.
  void AddRecord(size_t index, const std::vector<ZipEntry>& entries) {
    const std::optional<std::string> media_folder = MediaFolder(index);
    if (!media_folder) return;
    const std::string label = reader_.name() + ": " + reader_.RecordLabel(index) + ": ";
    const std::vector<bool> taken = Selected(index, entries);
    for (size_t entry = 0; entry < entries.size(); ++entry) {
      if (taken.empty() || taken[entry]) AddEntry(index, entry, entries[entry], *media_folder, label);
    }
  }

  // Extracts only what `selection` takes (nothing is filtered when it holds
  // no pattern); it must outlive the plan.
  void Select(const ExtractSelection& selection) {
    selection_ = &selection;
    pattern_used_.assign(selection.patterns.size(), false);
  }

  // Whether the selection takes anything of record `index`, found from its
  // zip directory alone, so that only the packages taken are unpacked.
  bool TakesAnythingOf(size_t index) {
    if (selection_ == nullptr || selection_->patterns.empty()) return true;
    try {
      const PackageStream stream = reader_.OpenPackage(index);
      const ZipPackage package(stream);
      return TakesAnythingOf(index, package.entries());
    } catch (const Failure&) {
      return false;
    }
  }

  // The same for record `index`, whose zip directory lists `entries`.
  bool TakesAnythingOf(size_t index, const std::vector<ZipEntry>& entries) {
    if (selection_ == nullptr || selection_->patterns.empty()) return true;
    const std::vector<bool> taken = Selected(index, entries);
    return std::find(taken.begin(), taken.end(), true) != taken.end();
  }

  bool selecting() const { return selection_ != nullptr && !selection_->patterns.empty(); }

  // The path below the folder that `item` writes. Called from any thread
  // once the plan is complete.
  std::string_view Target(const PlannedItem& item) const {
    return std::string_view(targets_).substr(item.target_start, item.target_length);
  }
  // Room for the items of `records` records of `path_bytes` bytes of paths,
  // taken at once when the first item comes: most records give one item,
  // whose target is their path. A container none of whose records gives an
  // item (millions of faulty ones) takes none.
  void Reserve(size_t records, size_t path_bytes) {
    reserved_items_ = records;
    reserved_bytes_ = path_bytes;
  }

  // Every record is in: the table of first writers goes, before the files
  // are written.
  void Complete() { first_writers_ = FirstWriters{}; }

  // "<pattern>: not in the container" for each pattern that took nothing.
  void CheckSelectionUsed() {
    if (selection_ == nullptr) return;
    for (size_t i = 0; i < pattern_used_.size(); ++i) {
      if (!pattern_used_[i]) Problem(PrintableText(selection_->patterns[i]) + ": not in the container");
    }
  }

  // Conflicts between the planned items and with what is on disk. Every
  // target is compared with the next ones in sorted order, so that the work
  // and memory stay in proportion to the length of the names, however deep.
  void CheckTargets() {
    // The item indexes sorted by target (4 bytes an item); a plan in that
    // order already is only checked.
    std::vector<uint32_t> sorted(items.size());
    for (size_t i = 0; i < items.size(); ++i) sorted[i] = static_cast<uint32_t>(i);
    const auto before = [&](uint32_t a, uint32_t b) { return Target(items[a]) < Target(items[b]); };
    if (!std::is_sorted(sorted.begin(), sorted.end(), before)) std::sort(sorted.begin(), sorted.end(), before);
    std::string inside;
    for (const PlannedItem& item : items) {
      if (item.duplicate) continue;
      const std::string_view target = Target(item);
      const auto where = [&] {
        return (folder_path_.empty() ? reader_.name() + ": " : folder_path_ + "/") + PrintableText(target);
      };
      if (!item.folder) {
        inside.assign(target);
        inside += '/';
        const auto next = std::lower_bound(sorted.begin(), sorted.end(), inside, [&](uint32_t index, const std::string& wanted) {
          return Target(items[index]) < std::string_view(wanted);
        });
        if (next != sorted.end() && Target(items[*next]).starts_with(inside)) {
          Problem(where() + ": the container holds a file there and files inside it");
          continue;
        }
      }
      if (folder_ == nullptr) continue;
      switch (folder_->Inspect(std::string(target))) {
        case PathKind::kMissing:
          break;
        case PathKind::kFolder:
          if (!item.folder) Problem(where() + ": a folder is in the way");
          break;
        case PathKind::kFile:
        case PathKind::kOther:
          if (item.folder) {
            Problem(where() + ": a file is in the way of a folder");
          } else if (overwrite_ == Overwrite::kNo) {
            Problem(where() + ": exists already");
          }
          break;
        case PathKind::kBlocked:
          Problem(where() + ": a file or link stands where a folder belongs on the way");
          break;
      }
    }
  }

  // The files take whole blocks of the target's file system, and both the
  // new files and the ones they replace are there until the end.
  void CheckFreeSpace() {
    uint64_t needed = 0;
    for (const PlannedItem& item : items) {
      if (item.duplicate || item.folder) continue;
      const uint64_t size = item.size;
      needed += (size + room_.block_size - 1) / room_.block_size * room_.block_size;
    }
    if (needed > room_.free_bytes) {
      Problem(folder_path_ + ": not enough free space: the files take " + std::to_string(needed) +
                         " bytes, the file system has " + std::to_string(room_.free_bytes) + " bytes free");
    }
  }

 private:
  // Which of record `index`'s entries the selection takes: those whose path
  // below the folder a pattern matches (or lies below, for a folder's path),
  // and with `companions` every entry of a package whose media file a pattern
  // matches. Empty when there is no selection. Notes the patterns used.
  std::vector<bool> Selected(size_t index, const std::vector<ZipEntry>& entries) {
    if (selection_ == nullptr || selection_->patterns.empty()) return {};
    std::vector<bool> taken(entries.size(), false);
    std::string media_path;
    try {
      media_path = ConfinedPath(reader_.records().RelativePath(index), false);
    } catch (const Failure&) {
      return taken;
    }
    const std::string media_folder = media_path.substr(0, media_path.rfind('/') == std::string::npos ? 0 : media_path.rfind('/'));
    const auto matches = [&](const std::string& path) {
      bool any = false;
      for (size_t i = 0; i < selection_->patterns.size(); ++i) {
        const std::string& pattern = selection_->patterns[i];
        if (WildcardMatches(pattern, path) || WildcardMatches(pattern + "/*", path)) {
          pattern_used_[i] = true;
          any = true;
        }
      }
      return any;
    };
    const bool whole_package = selection_->companions && matches(media_path);
    for (size_t entry = 0; entry < entries.size(); ++entry) {
      try {
        const std::string target = JoinPath(media_folder, ConfinedRelativePath(entries[entry].name));
        taken[entry] = matches(target) || whole_package;
      } catch (const Failure&) {
        taken[entry] = whole_package;
      }
    }
    return taken;
  }

  // The folder of record `index`'s media file below the target, or nullopt
  // after a problem when its relative path is refused.
  std::optional<std::string> MediaFolder(size_t index) {
    try {
      // Only the folders of the media file's path are made; its name is its
      // entry's business.
      const std::string media_path = ConfinedPath(reader_.records().RelativePath(index), false);
      return media_path.substr(0, media_path.rfind('/') == std::string::npos ? 0 : media_path.rfind('/'));
    } catch (const Failure& failure) {
      Problem(reader_.name() + ": " + reader_.RecordLabel(index) +
                         ": the relative path is refused: " + failure.what());
      return std::nullopt;
    }
  }

  void AddEntry(size_t record, size_t entry, const ZipEntry& zip_entry, const std::string& media_folder,
                const std::string& label) {
    if (entry >= PlannedItem::kEntries) {
      Problem(label + "the package holds more than " + std::to_string(PlannedItem::kEntries) + " entries");
      return;
    }
    PlannedItem item;
    item.record = static_cast<uint32_t>(record);
    item.entry = static_cast<uint32_t>(entry);
    item.folder = !zip_entry.name.empty() && zip_entry.name.back() == '/';
    item.crc = zip_entry.crc;
    item.size = zip_entry.size;
    std::string target;
    try {
      target = JoinPath(media_folder, ConfinedRelativePath(zip_entry.name));
    } catch (const Failure& failure) {
      Problem(label + "entry '" + PrintableText(zip_entry.name) + "' is refused: " + failure.what());
      return;
    }
    if (const std::string problem = folder_path_.empty() ? "" : NameLengthProblem(target); !problem.empty()) {
      Problem(folder_path_ + "/" + PrintableText(target) + ": " + problem);
      return;
    }
    if (items.empty() && reserved_items_ > 0) {
      items.reserve(reserved_items_);
      targets_.reserve(reserved_bytes_);
      reserved_items_ = 0;
    }
    // The target joins the block; it leaves again when the item is refused.
    item.target_start = targets_.size();
    item.target_length = static_cast<uint32_t>(target.size());
    targets_ += target;
    const auto index = static_cast<uint32_t>(items.size());
    const uint32_t earlier = first_writers_.FindOrAdd(target, index, [&](uint32_t other) {
      return other == index ? std::string_view(target) : Target(items[other]);
    });
    if (earlier != index) {
      const PlannedItem& first = items[earlier];
      const bool same = first.folder == item.folder &&
                        (item.folder || (first.size == zip_entry.size && first.crc == zip_entry.crc));
      targets_.resize(item.target_start);
      if (!same) {
        Problem(label + "entry '" + PrintableText(zip_entry.name) + "' would overwrite " +
                           PrintableText(target) + " from " + reader_.RecordLabel(first.record) +
                           " with other bytes");
        return;
      }
      // A duplicate writes nothing: it points at its first item's target.
      item.target_start = first.target_start;
      item.duplicate = true;
    }
    items.push_back(item);
  }

  // What is wrong when a part of `target` is longer than the file system
  // takes, or "".
  std::string NameLengthProblem(const std::string& target) const {
    size_t start = 0;
    for (;;) {
      const size_t slash = target.find('/', start);
      const size_t length = (slash == std::string::npos ? target.size() : slash) - start;
      if (length > room_.longest_name) {
        return "the name '" + PrintableText(target.substr(start, length)) + "' is " + std::to_string(length) +
               " bytes long, more than the " + std::to_string(room_.longest_name) + " the file system takes";
      }
      if (slash == std::string::npos) return "";
      start = slash + 1;
    }
  }

  const ContainerReader& reader_;
  const ConfinedFolder* folder_;
  std::string folder_path_;
  Overwrite overwrite_;
  FileSystemRoom room_;
  const ExtractSelection* selection_ = nullptr;
  std::vector<bool> pattern_used_;
  std::string targets_;  // every item's target, back to back
  FirstWriters first_writers_;
  size_t reserved_items_ = 0;
  size_t reserved_bytes_ = 0;
  ProblemSink problem_;
};

namespace {

// Ends the extraction when a stop was asked for (Ctrl-C, SIGTERM, SIGHUP).
void ThrowWhenStopped(const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load()) throw Failure("The run was stopped");
}

// What an extracted file keeps of its entry: the modification time the entry
// stores, and the read-only state of its attributes.
FileStamp StampOf(const ZipEntry& entry) {
  FileStamp stamp;
  if (entry.has_dos_time) {
    if (const std::optional<time_t> time = stravo::ModificationTimeOfDos({entry.dos_date, entry.dos_time})) {
      stamp.modified = static_cast<int64_t>(*time);
    }
  }
  constexpr uint8_t kUnix = 3;
  const uint32_t mode = entry.external_attributes >> 16;
  stamp.read_only = entry.host_system == kUnix && mode != 0 ? (mode & 0222) == 0 : (entry.external_attributes & 1) != 0;
  return stamp;
}

// The planned items of one record that get written: its folders and the
// files that are not duplicates, in order.
struct RecordItems {
  size_t record = 0;
  std::vector<const PlannedItem*> items;
};

// A record's files unpacked in memory, their sizes and CRCs checked against
// what its zip directory listed, ahead of their writing; `whole` false when
// the record is to be unpacked as it is written instead (its files are
// large, or something about it is wrong, and the writing says what).
struct UnpackedRecord {
  bool whole = false;
  std::vector<EntryBytes> files;  // one per item; nothing for a folder
  std::vector<FileStamp> stamps;  // one per item
};

UnpackedRecord UnpackRecord(const ContainerReader& reader, const RecordItems& record) {
  UnpackedRecord unpacked;
  if (record.items.empty()) {
    unpacked.whole = true;
    return unpacked;
  }
  try {
    uint64_t held = 0;
    for (const PlannedItem* item : record.items) {
      if (!item->folder) held += item->size;
    }
    if (held > kHeldRecordBytes) return unpacked;
    const PackageBytes bytes(reader, record.record);
    if (bytes.data() == nullptr) return unpacked;
    // The plan keeps no more of an entry than its size and CRC: its zip
    // directory is read again from the bytes in memory.
    const ZipPackage package(bytes.source());
    const std::vector<ZipEntry>& entries = package.entries();
    unpacked.files.resize(record.items.size());
    unpacked.stamps.resize(record.items.size());
    for (size_t i = 0; i < record.items.size(); ++i) {
      const PlannedItem& item = *record.items[i];
      if (item.entry >= entries.size()) return UnpackedRecord{};
      const ZipEntry& entry = entries[item.entry];
      if (entry.size != item.size || entry.crc != item.crc) return UnpackedRecord{};
      if (!item.folder && !UnpackWholeEntry(bytes.data(), bytes.size(), entry, unpacked.files[i])) {
        return UnpackedRecord{};
      }
      unpacked.stamps[i] = StampOf(entry);
    }
    unpacked.whole = true;
  } catch (const std::exception&) {
    // The writing reads the record again and says what is wrong, if anything.
    return UnpackedRecord{};
  }
  return unpacked;
}

// Writes the files of one record from its files unpacked already; the
// record's items are numbered from `first` in `staged`.
void WriteUnpacked(const RecordItems& record, UnpackedRecord& unpacked, size_t first, StagedFiles& staged,
                   StagedFiles::FolderCache& folders, const std::atomic<bool>* stop) {
  for (size_t i = 0; i < record.items.size(); ++i) {
    if (record.items[i]->folder) continue;
    ThrowWhenStopped(stop);
    EntryBytes& file = unpacked.files[i];
    staged.WriteFile(first + i, [&](const StagedFiles::Sink& sink) {
      if (file.size > 0) sink(file.data.get(), file.size);
    }, unpacked.stamps[i], folders);
    file = EntryBytes{};
  }
}

// Writes the files of one record, unpacking its entries as they are written.
void WriteRecord(const ContainerReader& reader, const RecordItems& record, size_t first, StagedFiles& staged,
                 StagedFiles::FolderCache& folders, const std::atomic<bool>* stop) {
  const PackageStream stream = reader.OpenPackage(record.record);
  const std::string label = reader.name() + ": " + reader.RecordLabel(record.record) + ": ";
  const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, record.record, stream);
  for (size_t i = 0; i < record.items.size(); ++i) {
    const PlannedItem* item = record.items[i];
    if (item->folder) continue;
    if (item->entry >= package->entries().size()) throw Failure(label + "the zip directory has changed");
    staged.WriteFile(first + i, [&](const StagedFiles::Sink& sink) {
      // A failed write names its file already; a failed read gets the entry's name.
      bool writing = false;
      try {
        package->ReadEntry(item->entry, [&](const char* data, size_t size) {
          writing = true;
          ThrowWhenStopped(stop);
          sink(data, size);
          writing = false;
        });
      } catch (const Failure& failure) {
        if (writing) throw;
        throw Failure(label + "entry '" + PrintableText(package->entries()[item->entry].name) + "': " +
                      failure.what());
      }
    }, StampOf(package->entries()[item->entry]), folders);
  }
}

// The folders of `path` that do not exist yet, the deepest first.
std::vector<std::filesystem::path> MissingFolders(const std::string& path) {
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (std::filesystem::path folder = path; !folder.empty() && !std::filesystem::exists(folder, error);
       folder = folder.parent_path()) {
    missing.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  return missing;
}

// Removes the folders an extraction made for its target when it fails; only
// empty ones go.
class MadeFolders {
 public:
  explicit MadeFolders(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}
  ~MadeFolders() {
    std::error_code error;
    for (const std::filesystem::path& folder : folders_) {
      if (!std::filesystem::remove(folder, error)) break;
    }
  }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  void Keep() { folders_.clear(); }

 private:
  std::vector<std::filesystem::path> folders_;
};

}  // namespace

std::string ConfinedRelativePath(std::string_view name) { return ConfinedPath(name, true); }

std::string ConfinedPath(std::string_view name, bool last_part_named) {
  if (name.find('\0') != std::string_view::npos) throw Failure("it holds a NUL byte");
  if (name.find('\\') != std::string_view::npos) throw Failure("it holds a backslash");
  if (!name.empty() && name.front() == '/') throw Failure("it is an absolute path");
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') throw Failure("it begins with a drive letter");
  std::string path;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") throw Failure("it holds \"..\"");
    if (!part.empty() && part != ".") {
      if (const std::string refusal = NameRefusal(std::string(part));
          !refusal.empty() && (last_part_named || slash != std::string_view::npos)) {
        throw Failure(refusal);
      }
      if (!path.empty()) path += '/';
      path.append(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (path.empty()) throw Failure("it names no file");
  return path;
}

size_t ExtractContainer(const ContainerReader& reader, const std::string& folder_path, Overwrite overwrite,
                        const std::function<void(const std::string&)>& written, const ProblemSink& problem,
                        uint64_t max_size, const std::atomic<bool>* stop, const ExtractSelection& selection,
                        const ExtractProgressSink& progress) {
  // A folder that is missing is made only when there is something to write
  // into it, so that a refused extraction leaves no trace.
  std::vector<std::filesystem::path> missing = MissingFolders(folder_path);
  std::unique_ptr<ConfinedFolder> existing;
  if (missing.empty()) existing = std::make_unique<ConfinedFolder>(folder_path);
  ExtractionPlan plan(reader, existing.get(), folder_path, overwrite, problem);
  plan.Select(selection);
  if (!plan.selecting()) plan.Reserve(reader.records().size(), reader.records().PathBytes());
  const auto tell = [&](bool begins, size_t packages, uint64_t bytes) {
    if (progress) progress({begins, packages, bytes});
  };
  // One read of every zip directory, by two threads ahead of the plan: what
  // the entries declare they unpack to is added up, and over max_size that is
  // the one problem told (UnpackedSizeProblem); the records taken go into the
  // plan in order, at once without a selection, else once the selection is
  // known. The entries are unpacked, and their CRCs checked, as they are
  // written: a fault then takes back everything as a failed write does.
  const size_t count = reader.records().size();
  const bool selecting = plan.selecting();
  uint64_t all_bytes = 0;
  for (size_t record = 0; record < count; ++record) all_bytes += static_cast<uint64_t>(reader.records().Size(record));
  if (!selecting) tell(true, count, all_bytes);
  // With a selection, the records taken (4 bytes each): their zip directories
  // are read again once the selection is known, rather than held meanwhile.
  std::vector<uint32_t> taken;
  uint64_t taken_bytes = 0;
  uint64_t declared = 0;
  // Thrown to stop the reading once the entries declare too much.
  struct TooLarge {};
  try {
    // The workers take the records a batch at a time, so that a small package
    // does not cost a hand-over of its own.
    const size_t batches = (count + kListingBatch - 1) / kListingBatch;
    RunInOrder<std::vector<ExtractionPlan::Listing>>(
        batches, kReadThreads, kBatchesAhead,
        [&](size_t batch) {
          std::vector<ExtractionPlan::Listing> listings;
          for (size_t record = batch * kListingBatch; record < std::min(count, (batch + 1) * kListingBatch); ++record) {
            listings.push_back(plan.List(record, max_size));
          }
          return listings;
        },
        [&](size_t batch, std::vector<ExtractionPlan::Listing>&& listings) {
          for (size_t i = 0; i < listings.size(); ++i) {
            const size_t record = batch * kListingBatch + i;
            ExtractionPlan::Listing& listing = listings[i];
            ThrowWhenStopped(stop);
            declared += std::min(listing.declared, max_size + 1);
            if (declared > max_size) throw TooLarge{};
            if (!selecting) {
              plan.AddListing(record, listing);
              tell(false, 1, static_cast<uint64_t>(reader.records().Size(record)));
            } else if (listing.opened && plan.TakesAnythingOf(record, listing.entries)) {
              taken_bytes += static_cast<uint64_t>(reader.records().Size(record));
              taken.push_back(static_cast<uint32_t>(record));
            }
          }
        });
  } catch (const TooLarge&) {
    if (problem) problem(TooLargeProblem(reader, max_size));
    return 1;
  }
  if (selecting) {
    tell(true, taken.size(), taken_bytes);
    for (const uint32_t record : taken) {
      ThrowWhenStopped(stop);
      plan.AddListing(record, plan.List(record, max_size));
      tell(false, 1, static_cast<uint64_t>(reader.records().Size(record)));
    }
  }
  const size_t taken_count = selecting ? taken.size() : count;
  if (!selecting) taken_bytes = all_bytes;
  taken.clear();
  plan.Complete();
  plan.CheckSelectionUsed();
  if (plan.problem_count == 0) plan.CheckTargets();
  if (plan.problem_count == 0) plan.CheckFreeSpace();
  if (plan.problem_count != 0) return plan.problem_count;

  const bool existing_folder = missing.empty();
  MadeFolders made(std::move(missing));
  const std::unique_ptr<ConfinedFolder> folder =
      existing ? std::move(existing) : std::make_unique<ConfinedFolder>(folder_path);
  // What extractions killed outright left in the folders written to goes first.
  if (existing_folder) {
    std::set<std::string> folders_written;
    for (const PlannedItem& item : plan.items) {
      const std::string_view target = plan.Target(item);
      const size_t slash = target.rfind('/');
      folders_written.emplace(item.folder ? target : target.substr(0, slash == std::string::npos ? 0 : slash));
    }
    for (const std::string& relative : folders_written) folder->RemoveLeftTemporaries(relative);
  }
  tell(true, taken_count, taken_bytes);
  {
    StagedFiles staged(*folder, overwrite, [&](std::string_view target) {
      return folder_path + "/" + PrintableText(target);
    });
    staged.Reserve(static_cast<size_t>(
        std::count_if(plan.items.begin(), plan.items.end(), [](const PlannedItem& item) { return !item.duplicate; })));
    // Every folder is made, and every file gets its temporary name, first and
    // in the plan's order; then the threads that unpack the records write
    // their files, each thread its own. A staged item's number is the count
    // of the plan's items before it that are not duplicates.
    for (size_t i = 0; i < plan.items.size(); ++i) {
      const PlannedItem& item = plan.items[i];
      if (i % 1024 == 0) ThrowWhenStopped(stop);
      if (item.duplicate) continue;
      if (item.folder) {
        staged.AddFolder(plan.Target(item));
      } else {
        staged.PlanFile(plan.Target(item));
      }
    }
    // The records go to the threads in batches of consecutive ones whose
    // files together are at most kHeldRecordBytes, so that a small package
    // does not cost a hand-over of its own: where each batch begins among the
    // plan's items and the staged ones. A record all of whose items are
    // duplicates gets none written, only its progress step; the items of a
    // record are gathered as it is unpacked, so that nothing is held for
    // every record.
    // The end of the record's items that begin at plan item `begin`.
    const auto record_end = [&](size_t begin) {
      size_t end = begin;
      while (end < plan.items.size() && plan.items[end].record == plan.items[begin].record) ++end;
      return end;
    };
    struct BatchStart {
      size_t item = 0;
      size_t staged = 0;
    };
    std::vector<BatchStart> batches;
    uint64_t batch_bytes = 0;
    size_t batch_records = 0;
    size_t staged_count = 0;
    for (size_t begin = 0, end = 0; begin < plan.items.size(); begin = end) {
      end = record_end(begin);
      uint64_t bytes = 0;
      size_t staged_items = 0;
      for (size_t i = begin; i < end; ++i) {
        if (plan.items[i].duplicate) continue;
        ++staged_items;
        if (!plan.items[i].folder) bytes += plan.items[i].size;
      }
      if (batches.empty() || batch_records == kRecordsInBatch || batch_bytes + bytes > kHeldRecordBytes) {
        batches.push_back({begin, staged_count});
        batch_bytes = 0;
        batch_records = 0;
      }
      batch_bytes += bytes;
      ++batch_records;
      staged_count += staged_items;
    }
    // Two threads unpack the batches and write their files; the progress is
    // told here in order. A record they could not unpack whole is unpacked as
    // it is written.
    RunInOrder<std::vector<size_t>>(
        batches.size(), kReadThreads, kBatchesWritten,
        [&](size_t batch) {
          StagedFiles::FolderCache folders;
          std::vector<size_t> records;
          const size_t batch_end = batch + 1 < batches.size() ? batches[batch + 1].item : plan.items.size();
          size_t number = batches[batch].staged;
          for (size_t begin = batches[batch].item, end = 0; begin < batch_end; begin = end) {
            end = record_end(begin);
            RecordItems record;
            record.record = plan.items[begin].record;
            for (size_t i = begin; i < end; ++i) {
              if (!plan.items[i].duplicate) record.items.push_back(&plan.items[i]);
            }
            ThrowWhenStopped(stop);
            UnpackedRecord unpacked = UnpackRecord(reader, record);
            if (unpacked.whole) {
              WriteUnpacked(record, unpacked, number, staged, folders, stop);
            } else {
              WriteRecord(reader, record, number, staged, folders, stop);
            }
            number += record.items.size();
            records.push_back(record.record);
          }
          return records;
        },
        [&](size_t, std::vector<size_t>&& records) {
          for (const size_t record : records) {
            ThrowWhenStopped(stop);
            tell(false, 1, static_cast<uint64_t>(reader.records().Size(record)));
          }
        });
    // A stop that comes while the files are flushed takes everything back; one
    // that comes during the renames finds everything in place.
    ThrowWhenStopped(stop);
    staged.Commit([&] { ThrowWhenStopped(stop); });
  }
  made.Keep();
  if (written) {
    for (const PlannedItem& item : plan.items) {
      if (!item.duplicate) written(std::string(plan.Target(item)));
    }
  }
  return 0;
}

size_t ExtractToStream(const ContainerReader& reader, const ExtractSelection& selection,
                       const std::function<void(const char*, size_t)>& sink, const ProblemSink& problem,
                       uint64_t max_size) {
  if (std::optional<std::string> too_large = UnpackedSizeProblem(reader, max_size)) {
    if (problem) problem(*too_large);
    return 1;
  }
  ExtractionPlan plan(reader, nullptr, "", Overwrite::kNo, problem);
  plan.Select(selection);
  for (size_t record = 0; record < reader.records().size(); ++record) {
    if (plan.TakesAnythingOf(record)) plan.AddCheckedRecord(record);
  }
  plan.CheckSelectionUsed();
  if (plan.problem_count != 0) return plan.problem_count;
  // Every package taken has been unpacked and its CRCs checked by now.
  size_t open_record = static_cast<size_t>(-1);
  std::optional<PackageStream> stream;
  std::unique_ptr<ZipPackage> package;
  for (const PlannedItem& item : plan.items) {
    if (item.folder || item.duplicate) continue;
    if (item.record != open_record) {
      package.reset();
      stream.emplace(reader.OpenPackage(item.record));
      package = OpenPackageArchive(reader, item.record, *stream);
      open_record = item.record;
    }
    package->ReadEntry(item.entry, sink);
  }
  return 0;
}

ContainerNameCheck::ContainerNameCheck(const ContainerReader& reader, ProblemSink problem)
    : plan_(std::make_unique<ExtractionPlan>(reader, nullptr, "", Overwrite::kNo, std::move(problem))) {
  plan_->Reserve(reader.records().size(), reader.records().PathBytes());
}

ContainerNameCheck::~ContainerNameCheck() = default;

void ContainerNameCheck::AddRecord(size_t index, const std::vector<ZipEntry>& entries) {
  plan_->AddRecord(index, entries);
}

size_t ContainerNameCheck::problem_count() const { return plan_->problem_count; }

size_t ContainerNameCheck::Finish() {
  if (plan_->problem_count == 0) plan_->CheckTargets();
  return plan_->problem_count;
}

}  // namespace kestrix
