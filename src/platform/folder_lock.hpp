// SPDX-License-Identifier: MIT
// The lock that keeps two runs out of one work folder.
#pragma once

#include <string>

namespace kestrix {

// An exclusive lock on a folder, held from construction until the object goes,
// so that two runs never share one work folder. The lock is advisory (flock on
// the folder itself), so the folder can still be emptied and removed while it
// is held. Throws Failure when another process holds it:
//   "The work folder <path> is in use by another run"
// or with the runtime's file error text when the folder cannot be opened.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int descriptor_ = -1;
#ifdef _WIN32
  void* mutex_ = nullptr;  // a named mutex held while the lock is
#endif
};

}  // namespace kestrix
