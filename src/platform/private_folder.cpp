// SPDX-License-Identifier: MIT
// A run's private work folder: its name, how it is made, and its removal.
#include "platform/private_folder.hpp"

#include <ftw.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/failure.hpp"

namespace kestrix {

using namespace private_folder_system;

namespace {

void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int, struct FTW*) { return std::remove(entry); },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

PrivateFolder::PrivateFolder(const std::string& parent, const std::string& prefix) : parent_(parent) {
  made_parent_ = MakeFolder(parent_);
  for (const std::string& name : LeftPrivateFolders(parent_, prefix)) RemoveTree(parent_ + "/" + name);
  std::string pattern = parent_ + "/" + prefix + std::to_string(CurrentProcessId()) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    const int error_number = errno;
    if (made_parent_) RemoveFolder(parent_);
    throw Failure("Cannot create a work folder in " + parent_ + ": " + SystemErrorText(error_number));
  }
  path_ = pattern;
  lock_ = LockFolder(path_);
}

PrivateFolder::~PrivateFolder() {
  // The lock goes first: on some systems a folder held open cannot be
  // removed. A process that looks for left folders meanwhile still sees this
  // process alive.
  if (lock_ != -1) ReleaseFolderLock(lock_);
  RemoveTree(path_);
  if (made_parent_) RemoveFolder(parent_);
}

long PrivateFolderOwner(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix)) return 0;
  const std::string rest = name.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10 || rest.size() != dash + 7) return 0;
  for (size_t i = 0; i < dash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
  }
  const long long pid = std::stoll(rest.substr(0, dash));
  return pid > 0 && pid <= INT_MAX ? static_cast<long>(pid) : 0;
}

}  // namespace kestrix
