// SPDX-License-Identifier: MIT
// What a tree watch reads the same on every system: which changes count, and
// the quiet time after them.

#include "platform/tree_watch.hpp"

#include "platform/atomic_file.hpp"
#include "platform/private_folder.hpp"

namespace kestrix {

namespace {

std::string LastName(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

}  // namespace

WatchFilter::WatchFilter(const std::string& output, const std::string& work_parent,
                         const std::string& private_prefix)
    : private_prefix_(private_prefix) {
  // The output may be a link: the runs replace the file it leads to, and
  // write their temporary files beside that one.
  const TemporaryPlace place = TemporaryPlaceOf(output);
  output_folder_ = IdentityOf(place.folder.empty() ? "." : place.folder);
  const std::string resolved = ResolvedPath(output);
  output_name_ = LastName(resolved.empty() ? output : resolved);
  temporary_prefix_ = place.prefix;
  if (!work_parent.empty()) {
    work_parent_ = IdentityOf(work_parent);
    if (!work_parent_) {
      // Missing now, each run makes it and removes it again.
      const size_t cut = work_parent.find_last_of("/\\");
      work_name_ = LastName(work_parent);
      work_holder_ = IdentityOf(cut == std::string::npos ? "." : cut == 0 ? "/" : work_parent.substr(0, cut));
    }
  }
}

bool WatchFilter::MayBeRunsOwn(const std::string& name) const {
  return (!output_name_.empty() && name == output_name_) ||
         (!temporary_prefix_.empty() && TemporaryNameOwner(name, temporary_prefix_) != 0) ||
         (!private_prefix_.empty() && PrivateFolderOwner(name, private_prefix_) != 0) ||
         (!work_name_.empty() && name == work_name_);
}

bool WatchFilter::IsRunsOwn(const FileIdentity& folder, const std::string& name) const {
  if (output_folder_ && folder == *output_folder_ &&
      (name == output_name_ || TemporaryNameOwner(name, temporary_prefix_) != 0)) {
    return true;
  }
  if (work_holder_ && folder == *work_holder_ && name == work_name_) return true;
  return work_parent_ && folder == *work_parent_ && PrivateFolderOwner(name, private_prefix_) != 0;
}

bool WatchFilter::Ignores(const FileIdentity& folder, const std::string& relative_path, const std::string& name,
                          bool is_folder) const {
  if (excluded && excluded(relative_path, is_folder)) return true;
  // The temporary and set-aside files of any Kestrix run (an extraction into
  // the tree, a pack's sweep of a killed run's files) are nobody's media.
  if (!is_folder && OwnFileOwner(name) != 0) return true;
  return MayBeRunsOwn(name) && IsRunsOwn(folder, name);
}

bool WatchFilter::IgnoresPath(const std::string& root, const std::string& relative_path, bool is_folder) const {
  std::string folder = root;
  while (folder.size() > 1 && (folder.ends_with('/') || folder.ends_with('\\'))) folder.pop_back();
  size_t start = 0;
  while (start < relative_path.size()) {
    size_t end = relative_path.find('/', start);
    const bool last = end == std::string::npos;
    if (last) end = relative_path.size();
    const std::string name = relative_path.substr(start, end - start);
    if (!name.empty()) {
      if (excluded && excluded(relative_path.substr(0, end), last ? is_folder : true)) return true;
      if (last && !is_folder && OwnFileOwner(name) != 0) return true;
      if (MayBeRunsOwn(name)) {
        const auto identity = IdentityOf(folder);
        if (identity && IsRunsOwn(*identity, name)) return true;
      }
      folder += "/" + name;
    }
    start = end + 1;
  }
  return false;
}

bool WaitForQuietAfterChanges(TreeWatch& watch, std::chrono::milliseconds quiet, const std::atomic<bool>& stop) {
  while (watch.WaitForChanges(std::chrono::hours(1), stop) == 0) {
    if (stop) return false;
  }
  while (!stop && watch.WaitForChanges(quiet, stop) > 0) {
  }
  return !stop;
}

}  // namespace kestrix
