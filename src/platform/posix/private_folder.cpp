// SPDX-License-Identifier: MIT
// The private work folder on POSIX, locked with flock and removed with all it holds, and the
// stop of a run by SIGINT, SIGTERM, SIGHUP or a closed pipe.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/failure.hpp"
#include "platform/private_folder.hpp"

namespace kestrix {

namespace {

void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int, struct FTW*) { return std::remove(entry); },
      16, FTW_DEPTH | FTW_PHYS);
}

void RemoveLeftPrivateFolders(const std::string& parent, const std::string& prefix) {
  DIR* listing = opendir(parent.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    const long owner = PrivateFolderOwner(name, prefix);
    if (owner == 0 || owner == getpid()) continue;
    const int descriptor =
        openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) continue;
    struct stat status {};
    const bool ours = fstat(descriptor, &status) == 0 && status.st_uid == geteuid();
    if (ours && flock(descriptor, LOCK_EX | LOCK_NB) == 0 && kill(static_cast<pid_t>(owner), 0) != 0 &&
        errno == ESRCH) {
      RemoveTree(parent + "/" + name);
    }
    close(descriptor);
  }
  closedir(listing);
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::atomic<bool>* stop_flag = nullptr;
std::atomic<int> stop_signals{0};
std::atomic<int> first_stop_signal{0};

}  // namespace

// The lock is a descriptor of the folder held with flock.
struct PrivateFolder::Lock {
  int descriptor = -1;
  ~Lock() {
    if (descriptor >= 0) close(descriptor);
  }
};

PrivateFolder::PrivateFolder(const std::string& parent, const std::string& prefix)
    : parent_(parent), lock_(std::make_unique<Lock>()) {
  if (mkdir(parent_.c_str(), 0777) == 0) {
    made_parent_ = true;
  } else if (const int error_number = errno; error_number != EEXIST || !IsFolder(parent_)) {
    throw FileFailure(error_number, parent_);
  }
  RemoveLeftPrivateFolders(parent_, prefix);
  std::string pattern = parent_ + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    const int error_number = errno;
    RemoveParent();
    throw Failure("Cannot create a work folder in " + parent_ + ": " + SystemErrorText(error_number));
  }
  path_ = pattern;
  lock_->descriptor = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_->descriptor >= 0) flock(lock_->descriptor, LOCK_EX | LOCK_NB);
}

PrivateFolder::~PrivateFolder() {
  RemoveTree(path_);
  lock_.reset();
  RemoveParent();
}

void PrivateFolder::RemoveParent() {
  if (made_parent_) rmdir(parent_.c_str());
}

void InstallStopHandler(std::atomic<bool>* stop) {
  stop_flag = stop;
  struct sigaction action {};
  action.sa_handler = [](int signal_number) {
    int none = 0;
    first_stop_signal.compare_exchange_strong(none, signal_number);
    *stop_flag = true;
    if (++stop_signals >= 2) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigaction(signal_number, &fallback, nullptr);
    }
  };
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  struct sigaction pipe_action {};
  pipe_action.sa_handler = [](int) { *stop_flag = true; };
  pipe_action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe_action, nullptr);
  // A file size limit makes writes fail with a reason instead of killing.
  signal(SIGXFSZ, SIG_IGN);
}

int StopSignal() { return first_stop_signal.load(); }

}  // namespace kestrix
