// SPDX-License-Identifier: MIT
#pragma once

// The files of a package, opened for the add that builds it and for the
// re-pack's check of an old package: relative to the media folder that the
// scan walked, never by their whole path, so that neither the depth of a file
// nor the spelling of the root changes what is packed, and, when links must
// not lead out of the media folder, so that nothing opened lies outside it at
// the moment it is opened (see OpenFileBelow). The add and the check read the
// very descriptors opened here.

#include <string>
#include <vector>

#include "packing/run_lists.hpp"
#include "platform/directory_listing.hpp"

namespace kestrix {

// The files of one package, in the order of PackageFileList: each open, or
// with the error of its open (EXDEV: it leads outside the media folder).
// Closed when the object goes.
class PackageFiles {
 public:
  PackageFiles() = default;
  ~PackageFiles();
  PackageFiles(PackageFiles&& other) noexcept;
  PackageFiles& operator=(PackageFiles&& other) noexcept;
  PackageFiles(const PackageFiles&) = delete;
  PackageFiles& operator=(const PackageFiles&) = delete;

  std::vector<FileBelow> files;
};

// Opens the files of packages below their media folder. The media folder is
// opened at the first record and kept for the records that follow with the
// same root. One per thread.
class PackageFileOpener {
 public:
  // `confine`: no file may be reached through a link that leads outside the
  // media folder (kvq pack --confine).
  explicit PackageFileOpener(bool confine = false) : confine_(confine) {}

  // The media file of `record` and the companions the scan named for it.
  PackageFiles Open(const ScanRecord& record);

  bool confine() const { return confine_; }

 private:
  bool confine_;
  std::string root_;           // as the run spelled it, with its "/"
  OpenFolder folder_;          // of root_
  std::string root_resolved_;  // root_ with every link resolved, when confined
};

}  // namespace kestrix
