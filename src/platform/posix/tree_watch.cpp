// SPDX-License-Identifier: MIT
// The tree watch on Linux: inotify, one watch per folder of the tree, and a
// watch for each folder made later. Other POSIX systems have no such watch.

#include "platform/tree_watch.hpp"

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/failure.hpp"

namespace kestrix {

#ifdef __linux__

namespace {

// Everything that changes what a pack of the tree gives; IN_ONLYDIR: a file
// that took a folder's place meanwhile is not watched.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// How long one wait lasts at most before it looks at the stop flag again.
constexpr auto kSlice = std::chrono::milliseconds(100);
// How often a root that went away is looked for.
constexpr auto kRootRetry = std::chrono::milliseconds(500);

}  // namespace

struct TreeWatch::System {
  struct Folder {
    std::string relative;
    FileIdentity identity;
  };

  std::string root;  // without a trailing "/"
  WatchFilter filter;
  int descriptor = -1;
  std::unordered_map<int, Folder> folders;  // by watch descriptor
  int root_watch = -1;                      // -1 while the root is gone
  std::chrono::steady_clock::time_point last_root_try{};

  std::string PathOf(const std::string& relative) const {
    if (relative.empty()) return root;
    return root == "/" ? root + relative : root + "/" + relative;
  }

  // Watches the folder at `relative` and every folder below it that the scan
  // would walk. Returns errno of the folder's own watch, 0 when it is
  // watched. `walked` holds the watches of this walk: a folder met again
  // under another path (a link to it, or back to a folder above) is walked
  // once. Throws Failure when the system's limit of watches is reached.
  int WatchTree(const std::string& relative, std::unordered_set<int>& walked) {
    const std::string path = PathOf(relative);
    OpenFolder folder = OpenFolder::At(nullptr, path);
    if (!folder.is_open()) return folder.error();
    const int watch = inotify_add_watch(descriptor, path.c_str(), kMask);
    if (watch < 0) {
      if (errno == ENOSPC) {
        throw Failure("Cannot watch " + path,
                      std::string("the system's limit of inotify watches is reached (fs.inotify.max_user_watches)"));
      }
      return errno;
    }
    if (!walked.insert(watch).second) return 0;
    folders[watch] = {relative, folder.identity()};
    if (relative.empty()) root_watch = watch;
    std::vector<DirectoryEntry> entries;
    ListFolder(folder, entries);  // what cannot be listed, the scan reports
    const FileIdentity identity = folder.identity();
    folder.Close();
    for (const DirectoryEntry& entry : entries) {
      if ((entry.attributes & kAttributeDirectory) == 0 ||
          (entry.attributes & (kAttributeHidden | kAttributeSystem)) != 0) {
        continue;
      }
      const std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (!filter.Ignores(identity, child, entry.name, true)) WatchTree(child, walked);
    }
    return 0;
  }

  int WatchWholeTree() {
    std::unordered_set<int> walked;
    return WatchTree("", walked);
  }

  // Forgets the watches of the folder at `relative` and below, which went
  // elsewhere; a move within the tree watches them again under their new path.
  void ForgetTree(const std::string& relative) {
    for (auto it = folders.begin(); it != folders.end();) {
      const std::string& path = it->second.relative;
      if (path == relative || (path.size() > relative.size() && path.starts_with(relative) &&
                               path[relative.size()] == '/')) {
        inotify_rm_watch(descriptor, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The root was moved or removed: every watch goes, and the root is looked
  // for again.
  void LoseRoot() {
    for (const auto& [watch, folder] : folders) inotify_rm_watch(descriptor, watch);
    folders.clear();
    root_watch = -1;
    last_root_try = std::chrono::steady_clock::now();
  }

  // Whether one event counts.
  size_t Count(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // Events were lost, folders made among them too.
      if (root_watch >= 0) WatchWholeTree();
      return 1;
    }
    const auto found = folders.find(event.wd);
    if (found == folders.end()) return 0;
    if ((event.mask & IN_IGNORED) != 0) {
      folders.erase(found);
      return 0;
    }
    if (event.len == 0 || event.name[0] == '\0') {
      // The folder itself: its rights changed, or it went away.
      if (event.wd == root_watch && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) LoseRoot();
      return 1;
    }
    const std::string name = event.name;
    const bool is_folder = (event.mask & IN_ISDIR) != 0;
    const Folder folder = found->second;
    // Hidden folders are not walked by the scan; hidden files are packed.
    if (is_folder && name.starts_with('.')) return 0;
    const std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
    if (filter.Ignores(folder.identity, relative, name, is_folder)) return 0;
    if ((event.mask & IN_MOVED_FROM) != 0 && is_folder) ForgetTree(relative);
    // A folder, or a link that may lead to one, came: it is walked.
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !name.starts_with('.')) {
      std::unordered_set<int> walked;
      WatchTree(relative, walked);
    }
    return 1;
  }

  // Takes every event that has come.
  size_t Take() {
    size_t counted = 0;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t length = read(descriptor, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length < 0 && errno == EAGAIN) break;
      if (length < 0) throw Failure("Cannot watch " + root, errno);
      if (length == 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        counted += Count(*event);
      }
    }
    return counted;
  }
};

TreeWatch::TreeWatch(const std::string& root, WatchFilter filter) : system_(std::make_unique<System>()) {
  System& system = *system_;
  system.root = root;
  while (system.root.size() > 1 && system.root.ends_with('/')) system.root.pop_back();
  system.filter = std::move(filter);
  system.descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (system.descriptor < 0) throw Failure("Cannot watch " + root, errno);
  if (const int error_number = system.WatchWholeTree(); error_number != 0) {
    close(system.descriptor);
    throw Failure("Cannot watch " + root, error_number);
  }
}

TreeWatch::~TreeWatch() {
  if (system_ && system_->descriptor >= 0) close(system_->descriptor);
}

size_t TreeWatch::WaitForChanges(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
  System& system = *system_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t counted = system.Take();
  while (counted == 0 && !stop) {
    const auto now = std::chrono::steady_clock::now();
    if (system.root_watch < 0 && now - system.last_root_try >= kRootRetry) {
      system.last_root_try = now;
      if (system.WatchWholeTree() == 0) return 1;
    }
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd waiting{system.descriptor, POLLIN, 0};
    poll(&waiting, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kSlice).count()) + 1);
    counted += system.Take();
  }
  return counted;
}

#else

struct TreeWatch::System {};

TreeWatch::TreeWatch(const std::string&, WatchFilter) {
  throw Failure("Watching a folder tree is not supported on this system");
}

TreeWatch::~TreeWatch() = default;

size_t TreeWatch::WaitForChanges(std::chrono::milliseconds, const std::atomic<bool>&) { return 0; }

#endif

}  // namespace kestrix
