// SPDX-License-Identifier: MIT
#pragma once

// The records of a run and the lists that hold them. A tree may have hundreds
// of thousands of media files, and the lists stay for the whole run, so they
// hold their records compactly: the bytes of names and paths in one arena of
// large blocks (no allocation per string), the scan's folders as a tree of
// names (each folder its parent and its own name, each folder name's bytes
// once), and a small fixed record per entry. A record is handed out as a plain value
// (ScanRecord, PackageRecord) built on each access.
//
// Not thread-safe for writing; any number of threads may read a list that no
// thread writes.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrix {

// One media file found by the scan.
struct ScanRecord {
  std::string full_path;      // begins with the root as the run passed it
  std::string relative_path;  // below the root, "/"-separated, no leading "/"
  // The bare names of its companions in its folder, as the folder lists them:
  // the sub-image list first, then the atlas; empty when it has none.
  std::vector<std::string> companions = {};
  bool operator==(const ScanRecord&) const = default;
};

// The package built for one scan record.
struct PackageRecord {
  std::string relative_path;
  std::string package_name;  // "package.<i>"
  uint32_t package_size = 0;  // the archive size right after the add
  bool operator==(const PackageRecord&) const = default;
};

// Where one package goes in the data area.
struct LayoutRecord {
  int32_t size = 0;
  int32_t padded_size = 0;
  int32_t offset = 0;
  bool operator==(const LayoutRecord&) const = default;
};

// Byte strings stored back to back in blocks that never move, so that a
// stored string stays where it is for the arena's life.
class ByteArena {
 public:
  // Stores `bytes` and returns where they now are.
  const char* Store(std::string_view bytes);
  void Clear();
  // The bytes the arena has taken from the system.
  uint64_t capacity() const { return capacity_; }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_blocks_;
  size_t used_ = kBlockSize;  // of the last block
  uint64_t capacity_ = 0;
};

// ScanList: the scan records in scan order. Each record's relative path must
// be the end of its full path (as the scan gives them); a name or companion
// name may be at most 65,535 bytes, as no file system gives longer names.
class ScanRecords {
 public:
  ScanRecords() = default;
  ScanRecords(std::initializer_list<ScanRecord> records);
  ScanRecords(const ScanRecords& other);
  ScanRecords& operator=(const ScanRecords& other);
  ScanRecords(ScanRecords&&) noexcept = default;
  ScanRecords& operator=(ScanRecords&&) noexcept = default;

  // Appends a copy of `record`. Throws std::invalid_argument when its
  // relative path is not the end of its full path, and std::length_error for
  // a name too long to hold.
  void push_back(const ScanRecord& record);

  ScanRecord operator[](size_t index) const;
  std::string FullPath(size_t index) const;
  std::string RelativePath(size_t index) const;

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  void clear();
  void shrink_to_fit();

  // The full and relative paths' bytes together, the relative paths counted
  // twice: what the former lists of strings took beside their records.
  uint64_t PathBytes() const { return path_bytes_; }

  class const_iterator {
   public:
    const_iterator(const ScanRecords* list, size_t index) : list_(list), index_(index) {}
    ScanRecord operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const ScanRecords* list_;
    size_t index_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, records_.size()}; }

 private:
  // A folder: its name below its parent, or for a root itself (whose name is
  // "") kRoot and the index of its full path in roots_. A tree that reaches one
  // folder along many paths (through links) gets one such small node per
  // path, not a copy of the whole path.
  struct Folder {
    const char* name = nullptr;
    uint32_t name_length = 0;
    uint32_t parent = 0;
  };
  static constexpr uint32_t kRoot = 0x80000000u;
  // A file: its name, then each companion's two-byte length and name.
  struct Record {
    const char* bytes = nullptr;
    uint32_t folder = 0;
    uint16_t name_length = 0;
    uint8_t companion_count = 0;
  };

  uint32_t FolderOf(std::string_view root, std::string_view relative_folder);
  const char* FolderName(std::string_view name);
  // The path below its root of folder `index`, with a trailing "/" ("" for a root).
  void AppendRelative(uint32_t index, std::string& path) const;
  const std::string& RootOf(uint32_t index) const;

  ByteArena arena_;
  std::vector<std::string> roots_;
  std::deque<Folder> folders_;
  // Each folder name's bytes, once.
  std::unordered_map<std::string_view, const char*> folder_names_;
  // The folders of the last folder asked for, from its root down, and where
  // each one's path ends in last_relative_ (that folder's path below the root).
  std::vector<uint32_t> chain_;
  std::vector<size_t> chain_ends_;
  std::string last_root_;
  std::string last_relative_;
  std::deque<Record> records_;
  uint64_t path_bytes_ = 0;
};

// PackageList: the package records in container order. The package name of
// record i is always "package.<i>", so it is not stored.
class PackageRecords {
 public:
  PackageRecords() = default;
  PackageRecords(std::initializer_list<PackageRecord> records);
  PackageRecords(const PackageRecords& other);
  PackageRecords& operator=(const PackageRecords& other);
  PackageRecords(PackageRecords&&) noexcept = default;
  PackageRecords& operator=(PackageRecords&&) noexcept = default;

  // Appends a copy of `record`. Throws std::invalid_argument when its package
  // name is not "package.<its index>".
  void push_back(const PackageRecord& record);

  PackageRecord operator[](size_t index) const;
  std::string_view RelativePath(size_t index) const;
  uint32_t PackageSize(size_t index) const { return records_[index].package_size; }
  void SetPackageSize(size_t index, uint32_t size) { records_[index].package_size = size; }

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  void clear();

  bool operator==(const PackageRecords& other) const;
  bool operator==(const std::vector<PackageRecord>& other) const;

 private:
  struct Record {
    const char* relative = nullptr;
    uint32_t relative_length = 0;
    uint32_t package_size = 0;
  };
  ByteArena arena_;
  std::deque<Record> records_;
};

// The packages that were built in memory, by package index, held in
// increasing index order until the container stage copies them: in memory,
// or (see SpillTo) in one file rather than a package file each.
class HeldPackages {
 public:
  HeldPackages() = default;
  ~HeldPackages();
  HeldPackages(HeldPackages&& other) noexcept { *this = std::move(other); }
  HeldPackages& operator=(HeldPackages&& other) noexcept;

  // From now on, held bytes leave memory for a file at `path` (made at the
  // first need, and removed again by clear()) in batches of kBatchSize, in
  // order, so that memory holds at most the last batch. Without it every
  // package stays in memory.
  void SpillTo(std::string path);

  // Holds a copy of the bytes of package `index`, which is above every
  // package held so far. Returns how many held bytes went to the file with
  // it (a whole batch, or 0). Throws Failure("Cannot write <path>: <the
  // system's reason>") when the file cannot be made or written.
  uint64_t Hold(size_t index, std::string_view bytes);

  bool Contains(size_t index) const;
  // Hands the `size` bytes of held package `index` (its size is in the
  // package list) to `consume`, from memory or from the file. Throws
  // Failure("Stream read error") when the file cannot be read back.
  void Read(size_t index, size_t size, const std::function<void(const char*, size_t)>& consume) const;

  size_t count() const { return held_.size(); }
  // Lets go of every package, and removes the file.
  void clear();

  static constexpr size_t kBatchSize = 1 << 20;

 private:
  void WriteBatch();

  // Package index and where its bytes begin among all bytes held.
  std::vector<std::pair<size_t, uint64_t>> held_;
  std::string batch_;         // the bytes not in the file, from spilled_ on
  uint64_t spilled_ = 0;      // bytes in the file
  std::string path_;
  int descriptor_ = -1;
  mutable std::string read_buffer_;  // bytes of the file from read_start_ on
  mutable uint64_t read_start_ = 0;
};

// A package of PackageList whose bytes stay in the old container of a
// re-pack until the container stage copies them: which of its packages, and
// the CRC-32 of the bytes that were checked.
struct OldPackage {
  uint32_t old_index = 0;
  uint32_t crc = 0;
};

// The packages of PackageList that come straight from the old container, by
// position in PackageList.
class OldPackages {
 public:
  // Notes package `index`, which is above every package noted so far.
  void Add(size_t index, OldPackage package);
  const OldPackage* Find(size_t index) const;
  size_t count() const { return packages_.size(); }
  void clear();

 private:
  std::vector<std::pair<size_t, OldPackage>> packages_;
};

}  // namespace kestrix
