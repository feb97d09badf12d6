// SPDX-License-Identifier: MIT
// The atomic file on POSIX: the temporary file beside the target (links followed), writing,
// syncing and the rename, and the removal of temporary files that killed runs left.
#include "platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/directory_listing.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

std::atomic<unsigned> temporary_counter{0};

constexpr const char* kTemporaryMark = ".kx";
constexpr const char* kTemporaryEnd = ".tmp";
// ".kx", a process id, "-", a counter and ".tmp": at most this many bytes.
constexpr size_t kLongestTemporarySuffix = 3 + 10 + 1 + 10 + 4;

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The path that writing to `target` would reach: a symbolic link is followed
// to the file it names, so that the link stays and its target gets the new
// bytes. A loop of links is left for the creation to refuse.
std::string FollowLinks(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    const ssize_t length = readlink(path.c_str(), link.data(), link.size());
    if (length <= 0) return path;
    link.resize(static_cast<size_t>(length));
    path = link.front() == '/' ? link : FolderOf(path) + link;
  }
  return path;
}

// The start of every temporary name for `destination`: its file name, cut
// where needed so that the whole temporary name stays within NAME_MAX.
std::string TemporaryPrefix(const std::string& destination) {
  std::string name = NameOf(destination);
  if (name.size() + kLongestTemporarySuffix > NAME_MAX) name.resize(NAME_MAX - kLongestTemporarySuffix);
  return name + kTemporaryMark;
}

// Removes `name`, a file of the process `owner`, from the folder open as
// `folder_descriptor` when it is what a run killed outright left: ours by
// owner, a regular file, locked by no process, and named after a process that
// no longer exists. The lock is held while the name is removed, so that no
// run takes the file meanwhile.
bool RemoveIfLeft(int folder_descriptor, const std::string& name, pid_t owner) {
  if (owner == 0 || owner == getpid()) return false;
  const int descriptor = openat(folder_descriptor, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat status {};
  const bool ours = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid();
  const bool left = ours && flock(descriptor, LOCK_EX | LOCK_NB) == 0 && kill(owner, 0) != 0 && errno == ESRCH;
  const bool removed = left && unlinkat(folder_descriptor, name.c_str(), 0) == 0;
  close(descriptor);
  return removed;
}

// Removes the temporary files that runs which were killed outright left for
// this destination.
void RemoveLeftTemporaries(const std::string& folder, const std::string& prefix) {
  DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
  if (listing == nullptr) return;
  const int folder_descriptor = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    RemoveIfLeft(folder_descriptor, name, static_cast<pid_t>(TemporaryNameOwner(name, prefix)));
  }
  closedir(listing);
}

// A destination that exists must be a file we may write over, as if it were
// opened for writing in place. Returns 0, or the errno that such an open
// would give.
int ReplaceError(const std::string& destination, mode_t& mode) {
  struct stat status {};
  if (stat(destination.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
  mode = status.st_mode & 07777;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode)) return EINVAL;
  return access(destination.c_str(), W_OK) == 0 ? 0 : errno;
}

}  // namespace

TemporaryPlace TemporaryPlaceOf(const std::string& target) {
  const std::string destination = FollowLinks(target);
  return {FolderOf(destination), TemporaryPrefix(destination)};
}

void RemoveLeftTemporaries(const std::string& target) {
  const auto [folder, prefix] = TemporaryPlaceOf(target);
  RemoveLeftTemporaries(folder, prefix);
}

bool RemoveLeftOwnFileAt(int folder_descriptor, const std::string& name) {
  return RemoveIfLeft(folder_descriptor, name, static_cast<pid_t>(OwnFileOwner(name)));
}

bool RemoveLeftOwnFile(const std::string& folder, const std::string& name) {
  if (OwnFileOwner(name) == 0) return false;
  const int folder_descriptor = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_descriptor < 0) return false;
  const bool removed = RemoveLeftOwnFileAt(folder_descriptor, name);
  close(folder_descriptor);
  return removed;
}

// Asks the disk, on a thread of its own, to hold what the file has so far
// (fdatasync), at most one flush at a time. A virtual disk may take in every
// write at once and store it only when told to flush: the flush before the
// rename then waits for all of it (some 0.13 s for 200 MB here), however
// early the writing was started. A failed flush is kept for Commit: the
// system reports a write error to one flush only.
class AtomicFile::GrowingFlush {
 public:
  explicit GrowingFlush(int descriptor) : descriptor_(descriptor), thread_([this] { Run(); }) {}
  ~GrowingFlush() { Finish(); }
  GrowingFlush(const GrowingFlush&) = delete;
  GrowingFlush& operator=(const GrowingFlush&) = delete;

  void Ask() {
    {
      const std::lock_guard lock(mutex_);
      asked_ = true;
    }
    wake_.notify_one();
  }

  // Waits for the flush under way: the errno of the first that failed, or 0.
  int Finish() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return error_number_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return asked_ || done_; });
      if (done_) return;
      asked_ = false;
      lock.unlock();
      const int error_number = fdatasync(descriptor_) == 0 ? 0 : errno;
      lock.lock();
      if (error_number_ == 0) error_number_ = error_number;
    }
  }

  const int descriptor_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool done_ = false;
  int error_number_ = 0;
  std::thread thread_;  // last: it starts once the rest is set
};

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  mode_t mode = 0;
  if (target_.empty()) throw Failure("Cannot create file " + target_, ENOENT);
  destination_ = FollowLinks(target_);
  if (const int error_number = ReplaceError(destination_, mode); error_number == EINVAL) {
    // A device (/dev/null), a FIFO or a socket: no file could be renamed over it.
    throw Failure("Cannot create file " + target_ + ": it is not a regular file (a device, a FIFO or a socket)");
  } else if (error_number != 0) {
    throw Failure("Cannot create file " + target_, error_number);
  }
  const auto [folder, prefix] = TemporaryPlaceOf(destination_);
  RemoveLeftTemporaries(folder, prefix);
  for (int attempt = 0; attempt < 100 && descriptor_ < 0; ++attempt) {
    temporary_ = folder + prefix + std::to_string(getpid()) + "-" + std::to_string(temporary_counter++) +
                 kTemporaryEnd;
    descriptor_ = open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor_ < 0 && errno != EEXIST) break;
  }
  if (const int error_number = errno; descriptor_ < 0) throw Failure("Cannot create file " + target_, error_number);
  // The lock tells a later run that this file is still being written.
  flock(descriptor_, LOCK_EX | LOCK_NB);
  // A replaced file keeps its permissions; a new one gets the usual ones.
  if (mode != 0) fchmod(descriptor_, mode);
}

AtomicFile::~AtomicFile() {
  growing_flush_.reset();
  if (!committed_) unlink(temporary_.c_str());
  if (descriptor_ >= 0) close(descriptor_);
  CloseExisting();
}

void AtomicFile::KeepIfUnchanged() {
  // Non-blocking: should the target have become a FIFO meanwhile, the open
  // must not wait for a writer.
  existing_ = open(destination_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat status {};
  if (existing_ >= 0 && (fstat(existing_, &status) != 0 || !S_ISREG(status.st_mode))) CloseExisting();
}

std::optional<FileIdentity> AtomicFile::ExistingIdentity() const { return IdentityOfOpenFile(existing_); }

void AtomicFile::TouchExisting() { futimens(existing_, nullptr); }

bool AtomicFile::ExistingIsStillTarget() const {
  const std::optional<FileIdentity> open = ExistingIdentity();
  return open && open == IdentityOf(destination_);
}

void AtomicFile::ReserveNow(uint64_t size) {
#ifdef FALLOC_FL_KEEP_SIZE
  if (size > 0) fallocate(descriptor_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
#else
  (void)size;
#endif
}

bool AtomicFile::WriteThrough(const char* bytes, size_t size) {
  const size_t whole = size;
  while (size > 0) {
    const ssize_t written = pwrite(descriptor_, bytes, size, static_cast<off_t>(position_));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error_number_ = written < 0 ? errno : ENOSPC;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
    position_ += static_cast<uint64_t>(written);
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // The disk starts on what is written while the rest is made, so that the
  // flush at Commit has little left to wait for.
  if (position_ - writeback_started_ >= kWritebackStep) {
    sync_file_range(descriptor_, static_cast<off_t>(writeback_started_),
                    static_cast<off_t>(position_ - writeback_started_), SYNC_FILE_RANGE_WRITE);
    writeback_started_ = position_;
  }
#endif
  AskGrowingFlush(whole);
  return true;
}

void AtomicFile::AskGrowingFlush(uint64_t written) {
  unflushed_ += written;
  if (unflushed_ < kFlushStep) return;
  unflushed_ = 0;
  if (!growing_flush_) {
    try {
      growing_flush_ = std::make_unique<GrowingFlush>(descriptor_);
    } catch (const std::system_error&) {
      return;  // no thread to be had: the flush at Commit does it all
    }
  }
  growing_flush_->Ask();
}

bool AtomicFile::FinishGrowingFlush() {
  if (!growing_flush_) return true;
  const int error_number = growing_flush_->Finish();
  growing_flush_.reset();
  if (error_number == 0) return true;
  error_number_ = error_number;
  return false;
}

bool AtomicFile::ReadWritten(uint64_t position, char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t got = pread(descriptor_, bytes, size, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_number_ = got < 0 ? errno : EIO;
      return false;
    }
    bytes += got;
    size -= static_cast<size_t>(got);
    position += static_cast<uint64_t>(got);
  }
  return true;
}

bool AtomicFile::CutWritten(uint64_t size) {
  if (ftruncate(descriptor_, static_cast<off_t>(size)) == 0) return true;
  error_number_ = errno;
  return false;
}

bool AtomicFile::SeekExisting(uint64_t position) {
  return lseek(existing_, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

void AtomicFile::DropTemporary() { unlink(temporary_.c_str()); }

void AtomicFile::PlaceTemporary() {
  // The bytes reach the disk before the name does, so that a crash leaves
  // either the old file or the whole new one.
  if (fsync(descriptor_) != 0) {
    error_number_ = errno;
    throw Failure(WriteErrorText());
  }
  // The file replaced is held open over the rename: freeing its blocks (some
  // 0.15 s for 200 MB) then comes after the new file is in place, not before.
  const int replaced = open(destination_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (rename(temporary_.c_str(), destination_.c_str()) != 0) {
    const int error_number = errno;
    if (replaced >= 0) close(replaced);
    throw Failure("Cannot create file " + target_, error_number);
  }
  committed_ = true;
  const int descriptor = std::exchange(descriptor_, -1);
  close(descriptor);
  // And the rename reaches the disk with the folder.
  const std::string folder = FolderOf(destination_);
  const int folder_descriptor = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_descriptor >= 0) {
    fsync(folder_descriptor);
    close(folder_descriptor);
  }
  if (replaced >= 0) close(replaced);
}

}  // namespace kestrix
