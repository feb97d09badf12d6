// SPDX-License-Identifier: MIT
// Listing a folder on POSIX: folders opened with openat relative to their parent, entries read
// with readdir and their attributes with fstatat, in the one fixed order.
#include "platform/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <utility>

namespace kestrix {

bool MatchesPattern(const std::string& name, const std::string& pattern) {
  if (pattern == "*.*" || pattern == "*") return true;
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

namespace {

unsigned char UpperByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

}  // namespace

bool ListedBefore(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char left = UpperByte(a[i]);
    const unsigned char right = UpperByte(b[i]);
    if (left != right) return left < right;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Equal but for letter case: the raw bytes decide (std::string compares
  // them as unsigned values).
  return a < b;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

std::optional<FileIdentity> IdentityOfOpenFile(intptr_t handle) {
  struct stat status {};
  if (fstat(static_cast<int>(handle), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

std::string SoleNameOf(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) return "";
  return path.substr(path.rfind('/') + 1);
}

OpenFolder OpenFolder::At(const OpenFolder* parent, const std::string& name) {
  OpenFolder folder;
  const int base = parent != nullptr ? parent->descriptor_ : AT_FDCWD;
  // O_NONBLOCK: should a FIFO have taken the folder's place, opening it must
  // not wait for a writer; O_DIRECTORY then refuses it.
  folder.descriptor_ = openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (folder.descriptor_ < 0) {
    folder.error_ = errno;
    return folder;
  }
  struct stat status {};
  if (fstat(folder.descriptor_, &status) != 0) {
    folder.error_ = errno;
    folder.Close();
    return folder;
  }
  folder.identity_ = FileIdentity{status.st_dev, status.st_ino};
  return folder;
}

namespace {

// Reads the attributes of one entry. Links are followed, so a link to a folder
// counts as a folder and a broken link as a system entry.
DirectoryEntry DescribeEntry(int folder_descriptor, const char* name, unsigned char type) {
  DirectoryEntry entry;
  entry.name = name;
  struct stat own {};
  entry.is_link = type == DT_LNK ||
                  (type == DT_UNKNOWN && fstatat(folder_descriptor, name, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISLNK(own.st_mode));
  if (entry.name[0] == '.') entry.attributes |= kAttributeHidden;
  struct stat status {};
  if (fstatat(folder_descriptor, name, &status, 0) != 0) {
    entry.attributes |= kAttributeSystem;
    // A link that leads nowhere (or round in a circle) is no file at all.
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
      entry.error = errno;
    } else {
      // Unless the entry itself went since the folder was listed.
      entry.leads_nowhere = fstatat(folder_descriptor, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return entry;
  }
  entry.identity = FileIdentity{status.st_dev, status.st_ino};
  if (S_ISDIR(status.st_mode)) {
    entry.attributes |= kAttributeDirectory;
  } else if (!S_ISREG(status.st_mode)) {
    entry.attributes |= kAttributeSystem;
  }
  return entry;
}

// A regular file as the folder's listing names it, without its attributes.
DirectoryEntry ListedFile(const char* name) {
  DirectoryEntry entry;
  entry.name = name;
  if (entry.name[0] == '.') entry.attributes |= kAttributeHidden;
  return entry;
}

}  // namespace

std::string ResolvedPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string text = resolved;
  std::free(resolved);
  return text;
}

int ListFolder(const OpenFolder& folder, std::vector<DirectoryEntry>& entries,
               const FileIdentityWanted& identity_wanted) {
  if (!folder.is_open()) return EBADF;
  // Reading a file's attributes needs the right to search the folder: without
  // it they are read as before, and the failure is reported.
  const bool may_pass_over_attributes =
      identity_wanted && faccessat(folder.descriptor(), ".", X_OK, AT_EACCESS) == 0;
  // The stream gets a descriptor of its own, so that closing it leaves the
  // folder open.
  const int copy = fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* directory = fdopendir(copy);
  if (directory == nullptr) {
    const int error = errno;
    close(copy);
    return error;
  }
  // The copy shares its position with the folder: a second listing of the
  // same open folder starts from the beginning again.
  rewinddir(directory);
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* raw = readdir(directory);
    if (raw == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = raw->d_name;
    if (name == "." || name == "..") continue;
    if (may_pass_over_attributes && raw->d_type == DT_REG && !identity_wanted(raw->d_name)) {
      entries.push_back(ListedFile(raw->d_name));
    } else {
      entries.push_back(DescribeEntry(folder.descriptor(), raw->d_name, raw->d_type));
    }
  }
  closedir(directory);
  std::sort(entries.begin(), entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    return ListedBefore(a.name, b.name);
  });
  return error;
}

namespace {

// How a file below a folder is opened for reading: never waiting.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
// How a folder on the way to it is opened: only to go on from.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
#endif
// The most links one path may pass through, as many as the kernel allows.
constexpr int kMostLinks = 40;

FileBelow Failed(int error) { return {-1, error}; }

// A descriptor of the walk, closed when it goes; -1 stands for the root,
// which the caller keeps.
class Held {
 public:
  Held() = default;
  ~Held() { Reset(-1); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void Reset(int descriptor) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = descriptor;
  }
  int Or(int root) const { return descriptor_ >= 0 ? descriptor_ : root; }

 private:
  int descriptor_ = -1;
};

// Opens `relative` below `folder` with links followed, in parts that the
// system takes in one call, each ending before a "/".
FileBelow OpenFollowingLinks(int folder, const std::string& relative) {
  Held held;
  size_t at = 0;
  while (relative.size() - at >= PATH_MAX) {
    const size_t slash = relative.rfind('/', at + PATH_MAX - 1);
    if (slash == std::string::npos || slash <= at) return Failed(ENAMETOOLONG);
    const int next = openat(held.Or(folder), relative.substr(at, slash - at).c_str(), kFolderFlags);
    if (next < 0) return Failed(errno);
    held.Reset(next);
    at = slash + 1;
  }
  const int descriptor = openat(held.Or(folder), relative.c_str() + at, kFileFlags);
  return descriptor < 0 ? Failed(errno) : FileBelow{descriptor, 0};
}

// Puts the names of `path` before those still to walk; empty names and "."
// say nothing.
void PushNames(std::string_view path, std::deque<std::string>& pending) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = slash + 1;
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

// The target of the link `name` in `folder`, or nullopt with errno set.
std::optional<std::string> LinkTarget(int folder, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The identity of an open file or folder; zero when it cannot be read.
FileIdentity IdentityOfDescriptor(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return {};
  return FileIdentity{status.st_dev, status.st_ino};
}

// Walks `relative` below `root` a name at a time without following any link
// on its own: each link is read and its target walked in its place, each
// ".." takes back one folder below the root, and one above it is refused.
// Folders are entered downwards by name; the way back up is taken only to
// the very folder passed on the way down (by its identity), else the folders
// are opened again from the root, so that a folder moved out of the tree
// meanwhile leads nowhere outside.
FileBelow WalkBeneath(int root, const std::string& relative, int flags, const std::string& root_resolved) {
  std::deque<std::string> pending;
  PushNames(relative, pending);
  // The folders from the root to `current`, by name and identity.
  std::vector<std::string> below;
  std::vector<FileIdentity> identities;
  Held current;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (below.empty()) return Failed(EXDEV);
      below.pop_back();
      identities.pop_back();
      const FileIdentity parent = identities.empty() ? IdentityOfDescriptor(root) : identities.back();
      const int up = openat(current.Or(root), "..", kFolderFlags | O_NOFOLLOW);
      if (up >= 0 && IdentityOfDescriptor(up) == parent) {
        current.Reset(identities.empty() ? -1 : up);
        if (identities.empty()) close(up);
        continue;
      }
      if (up >= 0) close(up);
      current.Reset(-1);
      for (size_t level = 0; level < below.size(); ++level) {
        const int next = openat(current.Or(root), below[level].c_str(), kFolderFlags | O_NOFOLLOW);
        if (next < 0) return Failed(errno == ENOTDIR ? EXDEV : errno);
        current.Reset(next);
        if (IdentityOfDescriptor(next) != identities[level]) return Failed(EXDEV);
      }
      continue;
    }
    const int folder = current.Or(root);
    const bool last = pending.empty();
    const int descriptor = openat(folder, name.c_str(), (last ? flags : kFolderFlags) | O_NOFOLLOW);
    if (descriptor >= 0) {
      if (last) return {descriptor, 0};
      current.Reset(descriptor);
      below.push_back(name);
      identities.push_back(IdentityOfDescriptor(descriptor));
      continue;
    }
    // O_NOFOLLOW refuses a link with ELOOP, or with ENOTDIR where a folder
    // is wanted.
    const int error = errno;
    struct stat status {};
    if ((error != ELOOP && error != ENOTDIR) || fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(status.st_mode)) {
      return Failed(error);
    }
    if (++links > kMostLinks) return Failed(ELOOP);
    std::optional<std::string> target = LinkTarget(folder, name);
    if (!target) return Failed(errno);
    if (target->starts_with('/')) {
      // Only a target below the root is followed, from the root on.
      const bool inside = root_resolved == "/" || *target == root_resolved ||
                          (target->starts_with(root_resolved) && (*target)[root_resolved.size()] == '/');
      if (root_resolved.empty() || !inside) return Failed(EXDEV);
      target->erase(0, root_resolved == "/" ? 0 : root_resolved.size());
      below.clear();
      identities.clear();
      current.Reset(-1);
    }
    PushNames(*target, pending);
  }
  // The path ends in a folder (a link to one, or "..").
  const int descriptor = openat(current.Or(root), ".", flags);
  return descriptor < 0 ? Failed(errno) : FileBelow{descriptor, 0};
}

#ifdef __linux__
// Whether the kernel has openat2; found out by the first call.
std::atomic<bool> openat2_missing{false};

// openat2 beneath the folder; -1 with errno where it refuses or is missing.
int OpenBeneath(int root, const std::string& relative, int flags) {
  if (openat2_missing.load(std::memory_order_relaxed) || relative.size() >= PATH_MAX) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long descriptor = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (descriptor < 0 && errno == ENOSYS) openat2_missing = true;
  return static_cast<int>(descriptor);
}
#endif

// Opens `relative` beneath `root` with `flags` for its last name.
FileBelow OpenConfined(int root, const std::string& relative, int flags, const std::string& root_resolved) {
#ifdef __linux__
  // The kernel's answer holds when it opened the file or found no such file;
  // anything else (a link it will not follow beneath a folder, an absolute
  // link, a rename on the way, a kernel without it) the walk decides.
  const int descriptor = OpenBeneath(root, relative, flags);
  if (descriptor >= 0) return {descriptor, 0};
  if (errno == ENOENT) return Failed(ENOENT);
#endif
  return WalkBeneath(root, relative, flags, root_resolved);
}

}  // namespace

FileBelow OpenFileBelow(const OpenFolder& root, const std::string& relative, bool confine,
                        const std::string& root_resolved) {
  if (!root.is_open()) return Failed(root.error() != 0 ? root.error() : EBADF);
  if (!confine) return OpenFollowingLinks(root.descriptor(), relative);
  return OpenConfined(root.descriptor(), relative, kFileFlags, root_resolved);
}

OpenFolder OpenFolder::Beneath(const OpenFolder& root, const std::string& relative, const std::string& root_resolved) {
  OpenFolder folder;
  const FileBelow opened =
      root.is_open() ? OpenConfined(root.descriptor_, relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC,
                                    root_resolved)
                     : Failed(root.error_ != 0 ? root.error_ : EBADF);
  folder.descriptor_ = opened.descriptor;
  folder.error_ = opened.error;
  struct stat status {};
  if (folder.is_open() && fstat(folder.descriptor_, &status) != 0) {
    folder.error_ = errno;
    folder.Close();
  }
  if (folder.is_open()) folder.identity_ = FileIdentity{status.st_dev, status.st_ino};
  return folder;
}

OpenFolder OpenFolder::AtWithoutLinks(const OpenFolder& parent, const std::string& name) {
  OpenFolder folder;
  folder.descriptor_ = openat(parent.descriptor_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (folder.descriptor_ < 0 || fstat(folder.descriptor_, &status) != 0) {
    folder.error_ = errno;
    folder.Close();
    return folder;
  }
  folder.identity_ = FileIdentity{status.st_dev, status.st_ino};
  return folder;
}

}  // namespace kestrix
