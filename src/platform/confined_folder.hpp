// SPDX-License-Identifier: MIT
#pragma once

// A folder that files are written into and never out of. Paths below it are
// walked one folder at a time without following links, so a link inside the
// folder (planted there, or made by an earlier extraction) cannot lead a
// write elsewhere; such a path is refused instead. Walking relative to open
// folders also means that the depth of a path does not matter.
//
// Relative paths here are "/"-separated and hold no empty, "." or ".." part
// and no leading "/"; callers check names before they get here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix {

enum class PathKind {
  kMissing,  // nothing there, or a folder on the way is missing
  kFile,     // a regular file
  kFolder,
  kOther,    // a link, a device, a pipe, a socket
  kBlocked,  // a folder on the way is not a folder (a file or a link)
};

enum class Overwrite { kNo, kYes };

// What the file system that holds a path can take.
struct FileSystemRoom {
  uint64_t free_bytes = UINT64_MAX;  // for an unprivileged writer
  uint64_t block_size = 1;           // every file takes whole blocks
  size_t longest_name = 255;         // bytes in one file or folder name
};

// Why this system cannot take `name` as a plain file or folder name, or ""
// when it can: on Windows a device (CON, NUL.png, COM1 ...), a character that
// names may not hold (":", "|" ...), a trailing dot or blank; on POSIX
// always "".
std::string NameRefusal(const std::string& name);

// The room on the file system of `path`, or of the nearest folder above it
// that exists when `path` does not. The defaults when the system cannot say.
// Thread-safe.
FileSystemRoom RoomAt(const std::string& path);

class ConfinedFolder {
 public:
  // Opens the folder at `path`, creating it and the folders above it when
  // missing; `path` itself may be a link to a folder. Throws
  // Failure("Cannot create folder <path>: <reason>").
  explicit ConfinedFolder(const std::string& path);
  ~ConfinedFolder();
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return descriptor_; }

  // What lies at `relative`, looked at without following any link.
  PathKind Inspect(const std::string& relative) const;

  // Removes from the folder `relative` (when it is there, reached without
  // following a link) the files of Kestrix's own names that a process killed
  // outright left (RemoveLeftOwnFile): the temporary files ".kx<pid>-<n>.tmp"
  // of StagedFiles, the files that a run with Overwrite::kYes had set aside
  // (".kx<pid>-<n>.old"; each target name holds its old or its new bytes
  // whenever a run is killed, so none of them is needed) and the temporary
  // files of other runs.
  void RemoveLeftTemporaries(const std::string& relative) const;

 private:
  std::string path_;
  int descriptor_ = -1;
};

// What a file written by StagedFiles keeps besides its bytes.
struct FileStamp {
  std::optional<int64_t> modified;  // seconds since 1970 UTC; the time of writing when missing
  bool read_only = false;           // POSIX: the write permissions go; Windows keeps it writable
};

// The parts of a relative path "a/b/c"; none for "".
std::vector<std::string> SplitRelativePath(const std::string& relative);

// Files and folders written below a confined folder that appear all
// together or not at all. Each file is written to a temporary file beside its
// target; Commit() flushes them all to disk at once and then puts them in place. When Commit()
// is never reached or fails, every temporary file, every file put in place
// and every folder made goes again, and every file replaced is put back. A
// file that is replaced holds its old or its new bytes at every moment.
// Not shared between threads, but for WriteFile.
class StagedFiles {
 public:
  using Sink = std::function<void(const char*, size_t)>;
  // The folder a thread wrote its last staged file into, kept open for the
  // next one (POSIX); each thread that calls WriteFile has one of its own.
  class FolderCache {
   public:
    FolderCache() = default;
    ~FolderCache();
    FolderCache(const FolderCache&) = delete;
    FolderCache& operator=(const FolderCache&) = delete;

   private:
    friend class StagedFiles;
    // The descriptor open on the relative folder `folder`, or -1.
    int Find(const std::string& folder) const { return descriptor_ >= 0 && folder == folder_ ? descriptor_ : -1; }
    // Keeps `descriptor`, open on `folder`, instead of the one kept before.
    int Hold(const std::string& folder, int descriptor);

    std::string folder_;  // the relative folder that descriptor_ is open on
    int descriptor_ = -1;
  };
  // The text that stands for a staged path in messages (a name from outside,
  // escaped by the caller); without it, the relative path itself.
  using Display = std::function<std::string(std::string_view relative)>;

  // The staged paths are not copied: the bytes of every `relative` given to
  // AddFile and AddFolder must stay where they are until the object goes
  // (an extraction's plan holds them), so that a million staged files take
  // some 16 bytes each.
  StagedFiles(const ConfinedFolder& folder, Overwrite overwrite, Display display = {});
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // Makes the folders on the way to `relative` (none of them may be a link or
  // a file) and hands `fill` a sink that writes a temporary file beside it;
  // then gives the file the time and permissions of `stamp` (Commit flushes
  // it to disk). Throws
  // Failure("Cannot create file <display>: <reason>"),
  // Failure("Cannot write file <display>: <reason>"), or what `fill` throws.
  void AddFile(std::string_view relative, const std::function<void(const Sink&)>& fill,
               const FileStamp& stamp = {});

  // AddFile in two steps, so that the files can be written by several
  // threads. PlanFile makes the folders on the way to `relative` and takes
  // a temporary name for its file; it returns the file's number (items are
  // numbered from 0 in the order added, folders and files alike). Throws
  // Failure("Cannot create file <display>: <reason>").
  size_t PlanFile(std::string_view relative);
  // Writes the file numbered `number` by PlanFile, as AddFile does. Threads
  // may write different files at once, each with a `folders` of its own,
  // while nothing is added, planned or committed.
  void WriteFile(size_t number, const std::function<void(const Sink&)>& fill, const FileStamp& stamp,
                 FolderCache& folders);

  // Makes the folder `relative` and the folders on the way. Throws
  // Failure("Cannot create folder <display>: <reason>").
  void AddFolder(std::string_view relative);

  // Takes room for `count` files and folders at once, so that the record of a
  // million staged files is not copied as it grows.
  void Reserve(size_t count) { items_.reserve(count); }

  // Puts every file in its place, in the order added, or on POSIX the first
  // and second half of many at once (with Overwrite::kNo a target that has
  // appeared since stays and the commit fails), and flushes
  // the folders that changed. `before_placing`, when given, runs once the
  // files are on disk and before the first is put in place: what it throws
  // (a stop asked for during the flush) ends the commit as a failure does.
  // Throws Failure("Cannot create file <display>: <reason>") after undoing
  // everything.
  void Commit(const std::function<void()>& before_placing = {});

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // A temporary name of this process, ".kx<pid>-<number><suffix>", kept as
  // its number; 0: none.
  struct StagedName {
    uint32_t number = 0;
    bool empty() const { return number == 0; }
    void clear() { number = 0; }
  };
  // Where a staged file or folder goes, and what was done for it on the way;
  // each system's Item adds what it needs besides. What only a few items
  // have (folders made for them, a file replaced) is kept apart, by index.
  struct ItemPlace {
    const char* relative_data = nullptr;  // the caller's bytes
    uint32_t relative_size : 30 = 0;
    uint32_t folder : 1 = 0;
    uint32_t placed : 1 = 0;
    StagedName temporary;  // the file's temporary name beside its target

    std::string_view relative() const { return {relative_data, relative_size}; }
    // The folder that holds the file, or the folder itself.
    std::string FolderPath() const;
    std::string Name() const;
  };
#ifdef _WIN32
  using SystemName = std::wstring;
#else
  using SystemName = std::string;
#endif
  struct Item : ItemPlace {
#ifdef _WIN32
    SystemName folder_path;  // the whole path of FolderPath()
#endif
  };
#ifdef _WIN32
  static SystemName TargetOf(const Item& item);
#endif
  // A new number for a temporary name, never 0; and the name of a number.
  static StagedName NewName();
  SystemName NameOf(StagedName name, const char* suffix) const;
  std::string DisplayOf(const ItemPlace& item) const;
  Item& NewItem(std::string_view relative, bool folder);
  size_t IndexOf(const Item& item) const { return static_cast<size_t>(&item - items_.data()); }
  // The first part of `item`'s path that was made for it, or kNone.
  size_t MadeFrom(const Item& item) const;
  // Runs `walk`, which makes the missing folders on the way to `item` when it
  // gets a place to note the first one it made (`create`), and keeps that
  // for the undoing, also when `walk` fails half-way.
  template <typename Walk>
  auto WalkNotingMade(Item& item, bool create, const Walk& walk) {
    size_t made_from = kNone;
    const auto note = [&] {
      if (made_from != kNone) made_from_.emplace_back(IndexOf(item), made_from);
    };
    try {
      auto result = walk(create ? &made_from : nullptr);
      note();
      return result;
    } catch (...) {
      note();
      throw;
    }
  }
  // Where the file that `item` replaced waits until the commit is through; empty when none.
  StagedName BackupOf(const Item& item) const;
  void UndoAll();
  int FolderOf(Item& item, bool create);
#ifndef _WIN32
  // The folder of `item`, which exists already, opened through `folders`.
  int OpenFolderOf(const Item& item, FolderCache& folders) const;
#endif
  // Puts `item` in place from its temporary file in `folder`; the file it
  // replaces, if any, is noted in `backups`.
  void PlaceFile(Item& item, int folder, std::vector<std::pair<size_t, StagedName>>& backups);
#ifndef _WIN32
  // PlaceFile for every file, in the order added: the second half on a
  // thread of its own when there are many.
  void PlaceAll();
#endif
  void FlushTemporaries();
  void Undo(const Item& item) const;
#ifdef __linux__
  // A thread that flushes the file system while more files are written.
  class FlushAhead;
  struct FlushAheadEnd {
    void operator()(FlushAhead* flush) const;
  };
  void StartFlushAhead(uint64_t bytes);
  std::mutex flush_mutex_;  // the writing threads ask for flushes
  std::unique_ptr<FlushAhead, FlushAheadEnd> flush_ahead_;
  uint64_t unflushed_bytes_ = 0;  // staged since the last flush was asked for
#endif

  const ConfinedFolder& folder_;
  Overwrite overwrite_;
  Display display_;
  std::vector<Item> items_;
  // By item index, in the order of the items: the first part of the path
  // that was made for an item, and the name of the file an item replaced.
  std::vector<std::pair<size_t, size_t>> made_from_;
  std::vector<std::pair<size_t, StagedName>> backups_;
  FolderCache folders_;  // the adding's and the commit's open folder
  const long process_id_;  // in the temporary names
  bool committed_ = false;
};

}  // namespace kestrix
