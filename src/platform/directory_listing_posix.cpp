/*
 * Walks one folder's stream and hands out one matching entry per call, until readdir gives no
 * more. Names are held against the pattern first, so that only matching ones cost a system call
 * for their attributes. The calls share the stream, which lives as long as the listing object.
 */
#include "platform/directory_listing.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>

namespace kestrix {

bool MatchesPattern(const std::string& name, const std::string& pattern) {
  if (pattern == "*.*" || pattern == "*") return true;
  // Without flags "*" also matches a leading dot, and letter case counts.
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// A folder that cannot be opened leaves directory_ null, and Next then ends at once.
DirectoryListing::DirectoryListing(const std::string& folder, std::string pattern,
                                   unsigned excluded)
    : directory_(opendir(folder.c_str())), pattern_(std::move(pattern)), excluded_(excluded) {}

DirectoryListing::~DirectoryListing() {
  if (directory_ != nullptr) closedir(directory_);
}

namespace {

// Reads the attributes of one entry. Links are followed, so a link to a folder
// counts as a folder and a broken link as a system entry.
DirectoryEntry DescribeEntry(int folder_descriptor, const char* name) {
  DirectoryEntry entry;
  entry.name = name;
  if (entry.name[0] == '.') entry.attributes |= kAttributeHidden;
  struct stat status {};
  if (fstatat(folder_descriptor, name, &status, 0) != 0) {
    // Any failure of fstatat lands here, and the identity stays zero.
    entry.attributes |= kAttributeSystem;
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

}  // namespace

std::optional<DirectoryEntry> DirectoryListing::Next() {
  if (directory_ == nullptr) return std::nullopt;
  for (;;) {
    errno = 0;
    const dirent* raw = readdir(directory_);
    if (raw == nullptr) return std::nullopt;
    if (!MatchesPattern(raw->d_name, pattern_)) continue;
    DirectoryEntry entry = DescribeEntry(dirfd(directory_), raw->d_name);
    // One shared flag is enough: a hidden folder (1 | 2 = 3) is skipped when excluded_ is 6.
    if ((entry.attributes & excluded_) != 0) continue;
    return entry;
  }
}

}  // namespace kestrix
