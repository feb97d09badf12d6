// SPDX-License-Identifier: MIT
#pragma once

// The state of a pack run: the three lists whose record i belongs to the same
// media file, and the values the stages hand on. A run clears it at its start;
// it keeps its values after the run until the next one.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packing/run_lists.hpp"
#include "platform/folder_lock.hpp"

namespace kestrix {

struct RunState {
  ScanRecords ScanList;
  PackageRecords PackageList;
  std::vector<LayoutRecord> LayoutList;
  // Packages of PackageList built in memory: in memory or in the work
  // folder's one file for them, not in package files of their own.
  HeldPackages held_packages;
  // Packages of PackageList that stay in the old container until it is
  // copied into the new one.
  OldPackages old_packages;
  // How many packages a re-pack took over from the old container.
  size_t reused_packages = 0;
  size_t RootPrefixLength = 0;
  std::array<uint8_t, 4> ContainerMagic{};
  std::array<uint8_t, 4> ContainerTag{};
  int32_t DataOffset = 0;
  int32_t ManifestLength = 0;
  // Held from the creation of the work folder to the end of the run.
  std::unique_ptr<FolderLock> work_folder_lock;
};

}  // namespace kestrix
