// SPDX-License-Identifier: MIT
// Listing a folder on POSIX: folders opened with openat relative to their parent, entries read
// with readdir and their attributes with fstatat, in the one fixed order.
#include "platform/directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace kestrix
