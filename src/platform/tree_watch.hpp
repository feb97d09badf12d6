// SPDX-License-Identifier: MIT
// Watching a folder tree for changes, so that kvq pack --watch re-packs when
// the media tree changes.
#pragma once

// On Linux with inotify, a watch on every folder of the tree (links to
// folders followed, as the scan follows them); on Windows with
// ReadDirectoryChangesW, one watch on the root and its whole subtree.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/directory_listing.hpp"

namespace kestrix {

// Which changes do not count: those of a pack run's own files (the output,
// its temporary files "<name>.kx<pid>-<n>.tmp" beside it, the runs' private
// work folders), and those the caller leaves out.
class WatchFilter {
 public:
  WatchFilter() = default;
  // `output`: the container the runs write; `work_parent`: the folder in
  // which they make their private folders "<private_prefix><pid>-XXXXXX".
  WatchFilter(const std::string& output, const std::string& work_parent, const std::string& private_prefix);

  // The caller's own exclusions: true when a change at `relative_path`
  // ("/"-separated, below the root) does not count. `is_folder` is false
  // where that is not known (an entry that is gone, on Windows).
  std::function<bool(const std::string& relative_path, bool is_folder)> excluded;

  // True when a change of the entry `name`, at `relative_path` in the folder
  // whose identity is `folder`, does not count. A folder for which this is
  // true is not watched.
  bool Ignores(const FileIdentity& folder, const std::string& relative_path, const std::string& name,
               bool is_folder) const;

  // The same for a change at `relative_path` below `root` whose folders are
  // not known by identity: every folder on the way is checked as well.
  bool IgnoresPath(const std::string& root, const std::string& relative_path, bool is_folder) const;

  // True when `folder` is where the output is replaced.
  bool IsOutputFolder(const FileIdentity& folder) const { return output_folder_ && folder == *output_folder_; }

 private:
  // Might `name` in some folder be one of the runs' own? Names only, no
  // system call.
  bool MayBeRunsOwn(const std::string& name) const;
  bool IsRunsOwn(const FileIdentity& folder, const std::string& name) const;

  std::optional<FileIdentity> output_folder_;
  std::string output_name_;
  std::string temporary_prefix_;
  std::optional<FileIdentity> work_parent_;
  std::string private_prefix_;
  // Where the work parent was missing at the start: the folder that holds
  // it, and its name. Each run makes it and removes it again.
  std::optional<FileIdentity> work_holder_;
  std::string work_name_;
};

// A watch on a folder tree, from construction until the object goes.
class TreeWatch {
 public:
  // Starts watching `root` and every folder below it but those `filter`
  // passes over. Throws Failure("Cannot watch <root>", reason) when the
  // root cannot be watched, or where the system has no way to
  // ("Watching a folder tree is not supported on this system").
  TreeWatch(const std::string& root, WatchFilter filter);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Waits until changes that count have come, `timeout` has passed or
  // `stop` is set, and takes every change that has come by then. Returns how
  // many of them count; changes the system could not keep apart (its queue
  // ran over) count as one. Folders made meanwhile are watched from then on.
  // A root that went away is watched again once it is back, which counts as
  // a change.
  size_t WaitForChanges(std::chrono::milliseconds timeout, const std::atomic<bool>& stop);

 private:
  struct System;
  std::unique_ptr<System> system_;
};

// Waits for the first change that counts, then until `quiet` has passed
// without another, so that a copy of many files ends in one re-pack. Returns
// false when `stop` was set first.
bool WaitForQuietAfterChanges(TreeWatch& watch, std::chrono::milliseconds quiet, const std::atomic<bool>& stop);

}  // namespace kestrix
