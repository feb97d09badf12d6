#pragma once

// Listing the entries of one folder, one at a time, with attribute flags.
//
// On POSIX the flags are mapped from what the file system has:
//   directory     the entry is a folder, or a link that leads to one;
//   hidden        the name begins with ".";
//   system        the entry is neither a regular file nor a folder (FIFOs,
//                 sockets, devices, broken links): such entries are never read;
//   volume label  never set.
//
// On Windows they are the file system's own attribute flags, except that a
// file's system flag is not passed on: system files are read like any other,
// and only folders are passed over for it (see directory_listing_windows.cpp).

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrix {

enum EntryAttribute : unsigned {
  kAttributeDirectory = 1u << 0,
  kAttributeHidden = 1u << 1,
  kAttributeSystem = 1u << 2,
  kAttributeVolumeLabel = 1u << 3,
};

// Where a file or folder lives on disk, to tell whether two paths lead to the
// same one.
// On Windows: the volume's serial number and the file's index on it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct DirectoryEntry {
  std::string name;
  unsigned attributes = 0;  // EntryAttribute flags
  FileIdentity identity;  // of what it leads to; zero for system entries
};

// True when `name` matches the wildcard `pattern`. "*.*" and "*" match every
// name, one without a dot included; otherwise "*" and "?" work as in a shell.
bool MatchesPattern(const std::string& name, const std::string& pattern);

// The identity of the file or folder at `path` (links followed), or nullopt.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// One open listing of `folder` (taken literally, no pattern in it). Yields, in
// the order the system delivers them, the entries whose names match `pattern`
// and whose attributes carry none of the `excluded` flags. A folder that cannot
// be opened yields nothing; a read error ends the listing as if it had reached
// its last entry. The listing is closed when the object goes. Not shared
// between threads.
class DirectoryListing {
 public:
  DirectoryListing(const std::string& folder, std::string pattern, unsigned excluded);
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  std::optional<DirectoryEntry> Next();

 private:
  DIR* directory_ = nullptr;
  std::string pattern_;
  unsigned excluded_;
#ifdef _WIN32
  // The folder is read whole when the listing opens.
  std::vector<DirectoryEntry> entries_;
  size_t next_ = 0;
#endif
};

}  // namespace kestrix
