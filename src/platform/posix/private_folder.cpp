// SPDX-License-Identifier: MIT
// Private folders and stop requests on POSIX: flock, kill(pid, 0), signals.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/failure.hpp"
#include "platform/private_folder.hpp"

namespace kestrix {

namespace {

// Makes, locks and removes folders, finds those left behind by ended processes, and turns stop
// signals into a flag. A folder counts as left only when its lock is free and the process its name
// gives is gone. The signal handlers share three atomics with the rest of the program, which polls
// the caller's flag and can ask StopSignal which signal came first.
bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::atomic<bool>* stop_flag = nullptr;
std::atomic<int> stop_signals{0};
std::atomic<int> first_stop_signal{0};

}  // namespace

namespace private_folder_system {

bool MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  // Kept before IsFolder, whose stat may overwrite errno. An existing folder gives false, anything
  // else in its place throws.
  const int error_number = errno;
  if (error_number != EEXIST || !IsFolder(path)) throw FileFailure(error_number, path);
  return false;
}

void RemoveFolder(const std::string& path) { rmdir(path.c_str()); }

long CurrentProcessId() { return static_cast<long>(getpid()); }

std::vector<std::string> LeftPrivateFolders(const std::string& parent, const std::string& prefix) {
  std::vector<std::string> left;
  DIR* listing = opendir(parent.c_str());
  if (listing == nullptr) return left;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    const long owner = PrivateFolderOwner(name, prefix);
    if (owner == 0 || owner == getpid()) continue;
    const int descriptor =
        openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) continue;
    struct stat status {};
    const bool ours = fstat(descriptor, &status) == 0 && status.st_uid == geteuid();
    // Signal 0 only tests whether the process exists. ESRCH alone proves it gone: EPERM means it
    // runs under another user, so its folder stays.
    if (ours && flock(descriptor, LOCK_EX | LOCK_NB) == 0 && kill(static_cast<pid_t>(owner), 0) != 0 &&
        errno == ESRCH) {
      left.push_back(name);
    }
    // Closing also drops the flock just taken, so the returned names are no longer locked.
    close(descriptor);
  }
  closedir(listing);
  return left;
}

// The lock is a descriptor of the folder held with flock.
intptr_t LockFolder(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor >= 0) flock(descriptor, LOCK_EX | LOCK_NB);
  return descriptor;
}

void ReleaseFolderLock(intptr_t lock) { close(static_cast<int>(lock)); }

}  // namespace private_folder_system

void InstallStopHandler(std::atomic<bool>* stop) {
  // Set before any handler is installed, as the handlers dereference it unchecked.
  stop_flag = stop;
  struct sigaction action {};
  action.sa_handler = [](int signal_number) {
    int none = 0;
    // Succeeds only while the value is 0, so later signals don't replace the first.
    first_stop_signal.compare_exchange_strong(none, signal_number);
    *stop_flag = true;
    // From the second stop signal on, the arriving one gets its default action back: after two
    // SIGINTs, a third ends the process.
    if (++stop_signals >= 2) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigaction(signal_number, &fallback, nullptr);
    }
  };
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  struct sigaction pipe_action {};
  // Neither counted nor recorded: after a SIGPIPE alone the flag is set but StopSignal still
  // returns 0.
  pipe_action.sa_handler = [](int) { *stop_flag = true; };
  pipe_action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe_action, nullptr);
  // A file size limit makes writes fail with a reason instead of killing.
  signal(SIGXFSZ, SIG_IGN);
}

int StopSignal() { return first_stop_signal.load(); }

}  // namespace kestrix
