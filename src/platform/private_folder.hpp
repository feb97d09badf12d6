// SPDX-License-Identifier: MIT
#pragma once

// A run's private work folder and the stop of a run from outside.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrix {

// A fresh private folder "<prefix><pid>-XXXXXX" inside `parent` (made when
// missing), locked while the object lives and removed with all it holds when
// it goes; a parent it made goes too when left empty. So a run never deletes
// or overwrites a file that it did not create. Before it makes its own, it
// removes the folders of that name in `parent` that runs killed outright left
// behind: ours by name (and, where the system knows owners, by owner), locked
// by no process, and named after a process that no longer exists. Throws
// Failure(FileErrorText(...)) when `parent` cannot be made, and
// Failure("Cannot create a work folder in <parent>: <reason>").
class PrivateFolder {
 public:
  PrivateFolder(const std::string& parent, const std::string& prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string parent_;
  bool made_parent_ = false;
  std::string path_;
  intptr_t lock_ = -1;
};

// The process id in the name of a private folder "<prefix><pid>-XXXXXX", or
// 0 when `name` is not one.
long PrivateFolderOwner(const std::string& name, const std::string& prefix);

// Makes the requests to stop from outside set `*stop`: Ctrl-C, and on POSIX
// SIGTERM, SIGHUP (the terminal went away) and SIGPIPE (a closed stdout), on
// Windows Ctrl-Break, the console window's close, logoff and shutdown. A
// second request does the same, as the run is already ending; a third ends
// the program at once, leaving what the next run cleans up. Call once.
void InstallStopHandler(std::atomic<bool>* stop);

// The POSIX number of the signal that first asked for a stop, or 0 when
// none did: SIGINT (2) for Ctrl-C, SIGTERM (15), SIGHUP (1). On Windows
// Ctrl-C and Ctrl-Break count as SIGINT, closing the console as SIGHUP,
// logoff and shutdown as SIGTERM. A closed stdout is no such request here.
int StopSignal();

// The system's part of a private folder, in platform/posix/ and
// platform/windows/.
namespace private_folder_system {

// Makes the folder `path`; true when it made it, false when a folder is there
// already. Throws Failure(FileErrorText(...)) otherwise.
bool MakeFolder(const std::string& path);
// Removes the empty folder `path`, if it can.
void RemoveFolder(const std::string& path);
long CurrentProcessId();
// The names of the private folders "<prefix><pid>-XXXXXX" in `parent` that
// killed runs left: ours, locked by nobody, named after a process that is gone.
std::vector<std::string> LeftPrivateFolders(const std::string& parent, const std::string& prefix);
// Locks the folder `path` for as long as this process lives or until
// ReleaseFolderLock; -1 when it cannot.
intptr_t LockFolder(const std::string& path);
void ReleaseFolderLock(intptr_t lock);

}  // namespace private_folder_system

}  // namespace kestrix
