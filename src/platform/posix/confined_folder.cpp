// SPDX-License-Identifier: MIT
// The confined folder on POSIX: paths walked with openat without following links, and files
// staged as temporary files, synced, then renamed into place.
#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/confined_folder.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);


// A descriptor closed when the object goes.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Descriptor(Descriptor&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  int get() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

// Opens the folder `name` inside the folder `parent` without following a
// link; -1 with errno set when it is missing or not a folder.
int OpenSubfolder(int parent, const std::string& name) {
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks from `root` through the first `count` of `parts`, making the
// folders that are missing when `made_from` is given (set to the index of
// the first one made here); none of them may be a link or a file. Throws
// Failure("Cannot create <display>: <reason>").
Descriptor WalkFolders(int root, const std::vector<std::string>& parts, size_t count, const std::string& display,
                       size_t* made_from) {
  Descriptor folder(dup(root));
  if (folder.get() < 0) throw Failure("Cannot create " + display + ": " + SystemErrorText(errno));
  for (size_t i = 0; i < count; ++i) {
    Descriptor next(OpenSubfolder(folder.get(), parts[i]));
    // A folder that is there already costs one call, a missing one three.
    if (next.get() < 0 && errno == ENOENT && made_from != nullptr) {
      if (mkdirat(folder.get(), parts[i].c_str(), 0777) == 0) {
        if (*made_from == kNone) *made_from = i;
      } else if (errno != EEXIST) {
        throw Failure("Cannot create " + display + ": " + SystemErrorText(errno));
      }
      next = Descriptor(OpenSubfolder(folder.get(), parts[i]));
    }
    if (next.get() < 0) {
      // ELOOP: a link where a folder belongs; ENOTDIR: a file there.
      const bool link_or_file = errno == ELOOP || errno == ENOTDIR;
      throw Failure("Cannot create " + display + ": " +
                    (link_or_file ? "a file or link stands where a folder belongs on the way"
                                  : SystemErrorText(errno)));
    }
    folder = std::move(next);
  }
  return folder;
}

// Writes all of `data`; 0, or the errno of the write that failed.
int WriteAll(int file, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(file, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

// Copies the regular file `from` in `folder` to the new file `to` beside it,
// with its permissions and times, for a file system without hard links; 0,
// or the errno of the step that failed (the copy is then removed).
int CopyAside(int folder, const std::string& from, const std::string& to) {
  const Descriptor source(openat(folder, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (source.get() < 0 || fstat(source.get(), &status) != 0) return errno;
  Descriptor copy(openat(folder, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (copy.get() < 0) return errno;
  int error_number = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = read(source.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_number = got < 0 ? errno : 0;
      break;
    }
    if ((error_number = WriteAll(copy.get(), buffer.data(), static_cast<size_t>(got))) != 0) break;
  }
  const timespec times[2] = {status.st_atim, status.st_mtim};
  if (error_number == 0 && (fchmod(copy.get(), status.st_mode & 07777) != 0 || futimens(copy.get(), times) != 0 ||
                            fsync(copy.get()) != 0 || close(copy.release()) != 0)) {
    error_number = errno;
  }
  if (error_number != 0) unlinkat(folder, to.c_str(), 0);
  return error_number;
}

}  // namespace

std::string NameRefusal(const std::string&) { return ""; }

FileSystemRoom RoomAt(const std::string& path) {
  std::error_code error;
  std::filesystem::path existing = path.empty() ? "." : path;
  while (!std::filesystem::exists(existing, error) && existing.has_relative_path()) {
    existing = existing.has_parent_path() && existing.parent_path() != existing ? existing.parent_path() : ".";
  }
  FileSystemRoom room;
  struct statvfs status {};
  if (statvfs(existing.c_str(), &status) != 0) return room;
  const uint64_t unit = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
  room.free_bytes = static_cast<uint64_t>(status.f_bavail) * unit;
  room.block_size = status.f_bsize != 0 ? status.f_bsize : 1;
  if (status.f_namemax != 0) room.longest_name = status.f_namemax;
  return room;
}

ConfinedFolder::ConfinedFolder(const std::string& path) : path_(path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  descriptor_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor_ < 0) {
    const int error_number = error ? error.value() : errno;
    throw Failure("Cannot create folder " + path + ": " + SystemErrorText(error_number));
  }
}

ConfinedFolder::~ConfinedFolder() { close(descriptor_); }

PathKind ConfinedFolder::Inspect(const std::string& relative) const {
  const std::vector<std::string> parts = SplitRelativePath(relative);
  Descriptor folder(dup(descriptor_));
  if (folder.get() < 0) return PathKind::kBlocked;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Descriptor next(OpenSubfolder(folder.get(), parts[i]));
    if (next.get() < 0) return errno == ENOENT ? PathKind::kMissing : PathKind::kBlocked;
    folder = std::move(next);
  }
  struct stat status {};
  if (fstatat(folder.get(), parts.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? PathKind::kMissing : PathKind::kBlocked;
  }
  if (S_ISREG(status.st_mode)) return PathKind::kFile;
  if (S_ISDIR(status.st_mode)) return PathKind::kFolder;
  return PathKind::kOther;
}

void ConfinedFolder::RemoveLeftTemporaries(const std::string& relative) const {
  const std::vector<std::string> parts = SplitRelativePath(relative);
  Descriptor folder(dup(descriptor_));
  for (size_t i = 0; i < parts.size() && folder.get() >= 0; ++i) folder = Descriptor(OpenSubfolder(folder.get(), parts[i]));
  if (folder.get() < 0) return;
  // The listing gets a descriptor of its own, which closedir closes.
  DIR* listing = fdopendir(folder.get());
  if (listing == nullptr) return;
  folder.release();
  const int folder_descriptor = dirfd(listing);
  while (const dirent* entry = readdir(listing)) RemoveLeftOwnFileAt(folder_descriptor, entry->d_name);
  closedir(listing);
}

#ifdef __linux__
// Once this many more bytes are staged, the file system is flushed in the
// background: the flush before the renames then finds little left to write,
// and the writing of files costs no flush of its own.
constexpr uint64_t kFlushAheadBytes = uint64_t{32} << 20;

// The thread that flushes the file system of the staged files while more are
// written. Its failures are left to the flush before the renames, which
// says what went wrong.
class StagedFiles::FlushAhead {
 public:
  explicit FlushAhead(int folder) : folder_(folder), thread_([this] { Run(); }) {}
  ~FlushAhead() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  FlushAhead(const FlushAhead&) = delete;
  FlushAhead& operator=(const FlushAhead&) = delete;

  void Ask() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      asked_ = true;
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return asked_ || stopping_; });
      if (stopping_) return;
      asked_ = false;
      lock.unlock();
      syncfs(folder_);
      lock.lock();
    }
  }

  const int folder_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

void StagedFiles::FlushAheadEnd::operator()(FlushAhead* flush) const { delete flush; }

void StagedFiles::StartFlushAhead(uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(flush_mutex_);
  unflushed_bytes_ += bytes;
  if (unflushed_bytes_ < kFlushAheadBytes) return;
  unflushed_bytes_ = 0;
  if (!flush_ahead_) flush_ahead_.reset(new FlushAhead(folder_.descriptor()));
  flush_ahead_->Ask();
}
#endif

// A temporary name is short, so that a target name of the longest length
// still gets one beside it, and unique within this process.
std::string StagedFiles::NameOf(StagedName name, const char* suffix) const {
  return ".kx" + std::to_string(process_id_) + "-" + std::to_string(name.number) + suffix;
}

int StagedFiles::FolderOf(Item& item, bool create) {
  if (!create) return OpenFolderOf(item, folders_);
  const std::string folder_path = item.FolderPath();
  if (const int open = folders_.Find(folder_path); open >= 0) return open;
  const std::vector<std::string> parts = SplitRelativePath(folder_path);
  const std::string display = (item.folder ? "folder " : "file ") + DisplayOf(item);
  Descriptor folder = WalkNotingMade(item, true, [&](size_t* made_from) {
    return WalkFolders(folder_.descriptor(), parts, parts.size(), display, made_from);
  });
  return folders_.Hold(folder_path, folder.release());
}

int StagedFiles::OpenFolderOf(const Item& item, FolderCache& folders) const {
  const std::string folder_path = item.FolderPath();
  if (const int open = folders.Find(folder_path); open >= 0) return open;
  const std::vector<std::string> parts = SplitRelativePath(folder_path);
  const std::string display = (item.folder ? "folder " : "file ") + DisplayOf(item);
  Descriptor folder = WalkFolders(folder_.descriptor(), parts, parts.size(), display, nullptr);
  return folders.Hold(folder_path, folder.release());
}

void StagedFiles::WriteFile(size_t number, const std::function<void(const Sink&)>& fill, const FileStamp& stamp,
                            FolderCache& folders) {
  Item& item = items_[number];
  const int folder = OpenFolderOf(item, folders);
  Descriptor file(-1);
  for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
    // A name taken already (left by a process of the same number) gets another.
    if (attempt > 0) item.temporary = NewName();
    file = Descriptor(openat(folder, NameOf(item.temporary, ".tmp").c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0 && errno != EEXIST) break;
  }
  if (file.get() < 0) {
    const int error_number = errno;
    item.temporary.clear();
    throw Failure("Cannot create file " + DisplayOf(item) + ": " + SystemErrorText(error_number));
  }
  const auto fail = [&](int error_number) {
    return Failure("Cannot write file " + DisplayOf(item) + ": " + SystemErrorText(error_number));
  };
  uint64_t written = 0;
  fill([&](const char* data, size_t size) {
    if (const int error_number = WriteAll(file.get(), data, size)) throw fail(error_number);
    written += size;
  });
  if (stamp.modified) {
    const timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(*stamp.modified), 0}};
    if (futimens(file.get(), times) != 0) throw fail(errno);
  }
  struct stat status {};
  if (stamp.read_only && (fstat(file.get(), &status) != 0 || fchmod(file.get(), status.st_mode & 07555) != 0)) {
    throw fail(errno);
  }
  if (close(file.release()) != 0) throw fail(errno);
#ifdef __linux__
  // Commit waits for all the files at once, instead of a flush per file.
  StartFlushAhead(written);
#endif
}

// Every temporary file on disk before any is renamed into place, so that a
// crash never leaves a target with missing bytes: one flush of the file
// system (Linux), else a flush of each file.
void StagedFiles::FlushTemporaries() {
#ifdef __linux__
  flush_ahead_.reset();
  if (syncfs(folder_.descriptor()) == 0) return;
#endif
  for (Item& item : items_) {
    if (item.folder || item.temporary.empty()) continue;
    const Descriptor file(openat(FolderOf(item, false), NameOf(item.temporary, ".tmp").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0 || fsync(file.get()) != 0) {
      throw Failure("Cannot write file " + DisplayOf(item) + ": " + SystemErrorText(errno));
    }
  }
}

void StagedFiles::PlaceFile(Item& item, int folder, std::vector<std::pair<size_t, StagedName>>& backups) {
  const std::string name = item.Name();
  const auto refuse = [&](int error_number) {
    throw Failure("Cannot create file " + DisplayOf(item) + ": " + SystemErrorText(error_number));
  };
#ifdef __linux__
  // One call where the file system can: a rename that fails when the target
  // exists, so that nothing that appeared there in the meantime is replaced.
  if (overwrite_ == Overwrite::kNo) {
    if (renameat2(folder, NameOf(item.temporary, ".tmp").c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
      item.temporary.clear();
      item.placed = true;
      return;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) refuse(errno);
  }
#endif
  struct stat status {};
  const bool exists = fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && overwrite_ == Overwrite::kNo) refuse(EEXIST);
  if (exists && overwrite_ == Overwrite::kYes && !S_ISDIR(status.st_mode)) {
    // The file replaced is kept under another name until everything is in
    // place, as a second link to it, so that its own name holds it until the
    // rename below puts the new file there in one step: the name never goes
    // missing, whenever the run is killed. A file system without hard links
    // gets a copy; anything but a regular file there is moved aside.
    const StagedName backup = NewName();
    const std::string aside = NameOf(backup, ".old");
    if (linkat(folder, name.c_str(), folder, aside.c_str(), 0) != 0) {
      if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) refuse(errno);
      if (!S_ISREG(status.st_mode)) {
        if (renameat(folder, name.c_str(), folder, aside.c_str()) != 0) refuse(errno);
      } else if (const int error_number = CopyAside(folder, name, aside)) {
        refuse(error_number);
      }
    }
    backups.emplace_back(IndexOf(item), backup);
  }
  if (overwrite_ == Overwrite::kYes) {
    if (renameat(folder, NameOf(item.temporary, ".tmp").c_str(), folder, name.c_str()) != 0) refuse(errno);
  } else if (linkat(folder, NameOf(item.temporary, ".tmp").c_str(), folder, name.c_str(), 0) == 0) {
    // A hard link fails when the target exists, so nothing that appeared
    // there in the meantime is replaced.
    unlinkat(folder, NameOf(item.temporary, ".tmp").c_str(), 0);
  } else {
    // File systems without hard links get the check above and a rename.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) refuse(errno);
    if (renameat(folder, NameOf(item.temporary, ".tmp").c_str(), folder, name.c_str()) != 0) refuse(errno);
  }
  item.temporary.clear();
  item.placed = true;
}

// Below this many items the files go into place on the calling thread alone.
constexpr size_t kPlacedByTwo = 512;

void StagedFiles::PlaceAll() {
  const auto place = [this](size_t begin, size_t end, FolderCache& folders,
                            std::vector<std::pair<size_t, StagedName>>& backups, const std::atomic<bool>& failed) {
    for (size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
      Item& item = items_[i];
      if (!item.folder) PlaceFile(item, OpenFolderOf(item, folders), backups);
    }
  };
  std::atomic<bool> failed{false};
  const size_t half = items_.size() < kPlacedByTwo ? items_.size() : items_.size() / 2;
  // The second half's replaced files, noted apart and joined to the first
  // half's afterwards (the list stays in the order of the items), also when
  // either half fails, so that the undoing puts them back.
  std::vector<std::pair<size_t, StagedName>> later_backups;
  std::exception_ptr later_failure;
  std::thread later;
  if (half < items_.size()) {
    try {
      later = std::thread([&] {
        try {
          FolderCache folders;
          place(half, items_.size(), folders, later_backups, failed);
        } catch (...) {
          later_failure = std::current_exception();
          failed = true;
        }
      });
    } catch (const std::system_error&) {
      // No thread: this one places them all.
    }
  }
  const auto join = [&] {
    if (later.joinable()) later.join();
    backups_.insert(backups_.end(), later_backups.begin(), later_backups.end());
  };
  try {
    place(0, later.joinable() ? half : items_.size(), folders_, backups_, failed);
  } catch (...) {
    failed = true;
    join();
    throw;
  }
  join();
  if (later_failure) std::rethrow_exception(later_failure);
}

void StagedFiles::Commit(const std::function<void()>& before_placing) {
  try {
    FlushTemporaries();
    if (before_placing) before_placing();
    PlaceAll();
#ifdef __linux__
    // The renames and the folders made, all at once.
    const bool flushed = syncfs(folder_.descriptor()) == 0;
#else
    const bool flushed = false;
#endif
    for (size_t i = 0; i < items_.size() && !flushed; ++i) {
      Item& item = items_[i];
      const int folder = FolderOf(item, false);
      // A folder is flushed once the last file placed in it is in.
      const bool last_in_folder = i + 1 == items_.size() || items_[i + 1].FolderPath() != item.FolderPath();
      if (last_in_folder && fsync(folder) != 0) {
        throw Failure("Cannot write " + std::string(item.folder ? "folder " : "file ") + DisplayOf(item) + ": " +
                      SystemErrorText(errno));
      }
    }
    // Folders that were made hold on to their names only once the folder
    // above the first of them is flushed.
    for (const auto& [index, made_from] : made_from_) {
      if (flushed) break;
      const std::vector<std::string> parts = SplitRelativePath(items_[index].FolderPath());
      const Descriptor above = WalkFolders(folder_.descriptor(), parts, made_from, "folder", nullptr);
      fsync(above.get());
    }
  } catch (...) {
    UndoAll();
    throw;
  }
  committed_ = true;
  for (const auto& [index, backup] : backups_) {
    try {
      const std::vector<std::string> parts = SplitRelativePath(items_[index].FolderPath());
      const Descriptor folder = WalkFolders(folder_.descriptor(), parts, parts.size(), "folder", nullptr);
      unlinkat(folder.get(), NameOf(backup, ".old").c_str(), 0);
    } catch (const Failure&) {
      // The replaced file stays under its temporary name; the new one is in place.
    }
  }
}

// Takes back what was done for `item`: its temporary file, the file placed
// and the one it replaced, and the folders made for it, from the deepest up.
// Folders that hold anything else by now stay.
void StagedFiles::Undo(const Item& item) const {
  // As far down as the path goes: a failed write may have made only some of
  // the folders on the way.
  const std::vector<std::string> parts = SplitRelativePath(item.FolderPath());
  Descriptor folder(dup(folder_.descriptor()));
  size_t depth = 0;
  for (; depth < parts.size() && folder.get() >= 0; ++depth) {
    Descriptor next(OpenSubfolder(folder.get(), parts[depth]));
    if (next.get() < 0) break;
    folder = std::move(next);
  }
  if (folder.get() < 0) return;
  if (!item.folder && depth == parts.size()) {
    const std::string name = item.Name();
    if (!item.temporary.empty()) unlinkat(folder.get(), NameOf(item.temporary, ".tmp").c_str(), 0);
    if (const StagedName backup = BackupOf(item); !backup.empty()) {
      // The replaced file takes its name back in one step. When it was never
      // replaced, its second link does nothing in the rename and goes.
      const std::string aside = NameOf(backup, ".old");
      renameat(folder.get(), aside.c_str(), folder.get(), name.c_str());
      struct stat kept {}, there {};
      if (fstatat(folder.get(), aside.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
          fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && kept.st_dev == there.st_dev &&
          kept.st_ino == there.st_ino) {
        unlinkat(folder.get(), aside.c_str(), 0);
      }
    } else if (item.placed) {
      unlinkat(folder.get(), name.c_str(), 0);
    }
  }
  const size_t made_from = MadeFrom(item);
  if (made_from == kNone) return;
  for (size_t level = depth; level-- > made_from;) {
    Descriptor above(openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (above.get() < 0 || unlinkat(above.get(), parts[level].c_str(), AT_REMOVEDIR) != 0) return;
    folder = std::move(above);
  }
}

}  // namespace kestrix
