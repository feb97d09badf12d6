// SPDX-License-Identifier: MIT
// The work folder's lock on POSIX: flock on the folder itself.
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/failure.hpp"

namespace kestrix {

namespace {

bool SameFolder(int descriptor, const std::string& folder) {
  struct stat held {}, current {};
  return fstat(descriptor, &held) == 0 && stat(folder.c_str(), &current) == 0 &&
         held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

}  // namespace

FolderLock::FolderLock(const std::string& folder) {
  // A run that ends removes its work folder; a second run may have opened the
  // old folder just before that. It then locks a folder that no longer has a
  // name, so it checks and tries again with the folder the path names now.
  for (int attempt = 0; attempt < 3; ++attempt) {
    descriptor_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor_ < 0) throw FileFailure(errno, folder);
    if (flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
      const int error_number = errno;
      close(descriptor_);
      descriptor_ = -1;
      if (error_number == EWOULDBLOCK) {
        throw Failure("The work folder " + folder + " is in use by another run");
      }
      throw FileFailure(error_number, folder);
    }
    if (SameFolder(descriptor_, folder)) return;
    close(descriptor_);
    descriptor_ = -1;
  }
  throw Failure("The work folder " + folder + " is in use by another run");
}

FolderLock::~FolderLock() {
  if (descriptor_ >= 0) close(descriptor_);
}

}  // namespace kestrix
