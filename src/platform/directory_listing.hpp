// SPDX-License-Identifier: MIT
#pragma once

// Listing the entries of one folder, with attribute flags, in one fixed order.
//
// On POSIX the flags are mapped from what the file system has:
//   directory     the entry is a folder, or a link that leads to one;
//   hidden        the name begins with ".";
//   system        the entry is neither a regular file nor a folder (FIFOs,
//                 sockets, devices, broken links): such entries are never read;
//   volume label  never set.
//
// The order is the same on every file system: names compared after upper-casing
// the 26 ASCII letters, byte by byte as unsigned values; names that differ only
// in letter case are ordered by their raw bytes. So "a.png" comes before
// "B.png", and "HERO.ATLAS" before "hero.atlas".
//
// On Windows the flags are the file system's own, except that a file's system
// flag is not passed on: system files are read like any other, and only
// folders are passed over for it. A link or junction counts as what it leads
// to; one that leads nowhere counts as a system entry.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_identity.hpp"

namespace kestrix {

enum EntryAttribute : unsigned {
  kAttributeDirectory = 1u << 0,
  kAttributeHidden = 1u << 1,
  kAttributeSystem = 1u << 2,
  kAttributeVolumeLabel = 1u << 3,
};

struct DirectoryEntry {
  std::string name;
  unsigned attributes = 0;  // EntryAttribute flags
  FileIdentity identity;    // of what it leads to; zero for system entries
  // errno of reading the entry's attributes when that failed for another
  // reason than a missing target (a broken link): the entry is then marked
  // system, and a caller that must not lose it reports it. 0 otherwise.
  int error = 0;
  // A link whose target is missing or that leads round in a circle: marked
  // system like any entry that is no file or folder.
  bool leads_nowhere = false;
  // The entry is a symbolic link (or on Windows a junction or other
  // reparse point), whatever it leads to.
  bool is_link = false;
};

// The path of the file or folder at `path` with every link resolved, as the
// system names it; "" when it cannot be resolved.
std::string ResolvedPath(const std::string& path);

// True when `name` matches the wildcard `pattern`. "*.*" and "*" match every
// name, one without a dot included; otherwise "*" and "?" work as in a shell.
bool MatchesPattern(const std::string& name, const std::string& pattern);

// True when `a` comes before `b` in the listing order above.
bool ListedBefore(const std::string& a, const std::string& b);

// The identity of the file or folder at `path` (links followed), or nullopt.
std::optional<FileIdentity> IdentityOf(const std::string& path);
// The identity of an open file: `handle` is a descriptor on POSIX and a
// HANDLE on Windows.
std::optional<FileIdentity> IdentityOfOpenFile(intptr_t handle);

// The one name under which a folder can list the file at `path`: its own name
// when it is a regular file (not a link) without other hard links; empty when
// it may be listed under other names too, or is not there.
std::string SoleNameOf(const std::string& path);

// An open folder, closed when the object goes. Not shared between threads.
class OpenFolder {
 public:
  OpenFolder() = default;
  ~OpenFolder();
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  // Opens `name` inside `parent` (links followed; `name` may also be a whole
  // path, and `parent` nullptr for the current folder). On failure the object
  // is not open and `error` holds errno (ENOTDIR when it is no folder).
  static OpenFolder At(const OpenFolder* parent, const std::string& name);
  // Opens the folder at `relative` below `root` where nothing on the way
  // leads outside it, as OpenFileBelow opens a confined file: error EXDEV
  // where something does.
  static OpenFolder Beneath(const OpenFolder& root, const std::string& relative, const std::string& root_resolved);
  // Opens `name` inside `parent` only when it is a folder itself, not a
  // link to one (ELOOP or ENOTDIR then). Windows follows the link.
  static OpenFolder AtWithoutLinks(const OpenFolder& parent, const std::string& name);

  bool is_open() const { return descriptor_ >= 0; }
  int error() const { return error_; }
  int descriptor() const { return descriptor_; }
  FileIdentity identity() const { return identity_; }
  // The whole path where the system opens names by path, not relative to an
  // open folder (Windows); "" elsewhere.
  const std::string& path() const { return path_; }
  void Close();

 private:
  int descriptor_ = -1;
  int error_ = 0;
  FileIdentity identity_;
  std::string path_;
};

// A file opened below a folder: its descriptor (a C runtime descriptor on
// Windows), or -1 with errno in `error`.
struct FileBelow {
  int descriptor = -1;
  int error = 0;
};

// Opens for reading the file at `relative` below the open folder `root`:
// "/"-separated, no leading "/", of any length (a path longer than the system
// takes in one call is opened a part at a time), so that neither the depth of
// the file nor the spelling of the root's own path matters. Nothing waits: a
// FIFO in the file's place is opened at once, and whoever reads the descriptor
// checks with fstat what it got. Links are followed.
//
// With `confine`, no step of the way may lead out of `root`: not a link, not a
// "..", not a folder moved away meanwhile; such a path gives EXDEV. A link
// with an absolute target is followed only when the target lies below
// `root_resolved`, the root's path with every link resolved. On Linux the
// kernel resolves the path beneath the root (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS); where it cannot (an older kernel, an absolute link,
// a path too long for one call) the path is walked a name at a time with
// O_NOFOLLOW, each link read and resolved here, each ".." counted against the
// depth below the root. Windows opens the whole path by name and checks where
// its links lead before it opens, which a link swapped in between can still
// outrun.
FileBelow OpenFileBelow(const OpenFolder& root, const std::string& relative, bool confine,
                        const std::string& root_resolved);

// Says by its name whether the identity of a regular file is wanted.
using FileIdentityWanted = std::function<bool(const std::string& name)>;

// Every entry of an open folder except "." and "..", in the listing order.
// Returns errno when the folder cannot be read to its end (the entries read
// so far stay in `entries`), 0 otherwise. The folder stays open.
//
// Given `identity_wanted`, an entry that the folder's listing itself names a
// regular file, and whose identity is not wanted, is taken as such without
// reading its attributes: its identity stays zero. That saves a system call
// per file; it is done only where reading them could not fail for want of
// rights (on POSIX; Windows reads every entry's).
int ListFolder(const OpenFolder& folder, std::vector<DirectoryEntry>& entries,
               const FileIdentityWanted& identity_wanted = {});

}  // namespace kestrix
