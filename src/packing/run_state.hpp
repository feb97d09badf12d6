#pragma once

// The state of a pack run: the three lists whose record i belongs to the same
// media file, and the values the stages hand on. A run clears it at its start;
// it keeps its values after the run until the next one.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/folder_lock.hpp"

namespace kestrix {

// One media file found by the scan.
struct ScanRecord {
  std::string full_path;      // begins with the root as the run passed it
  std::string relative_path;  // below the root, "/"-separated, no leading "/"
  // The bare names of its companions in its folder, as the folder lists them:
  // the sub-image list first, then the atlas; empty when it has none.
  std::vector<std::string> companions = {};
  bool operator==(const ScanRecord&) const = default;
};

// The package built for one scan record.
struct PackageRecord {
  std::string relative_path;
  std::string package_name;  // "package.<i>"
  uint32_t package_size = 0;  // the archive size right after the add
  bool operator==(const PackageRecord&) const = default;
};

// Where one package goes in the data area.
struct LayoutRecord {
  int32_t size = 0;
  int32_t padded_size = 0;
  int32_t offset = 0;
  bool operator==(const LayoutRecord&) const = default;
};

struct RunState {
  std::vector<ScanRecord> ScanList;
  std::vector<PackageRecord> PackageList;
  std::vector<LayoutRecord> LayoutList;
  size_t RootPrefixLength = 0;
  std::array<uint8_t, 4> ContainerMagic{};
  std::array<uint8_t, 4> ContainerTag{};
  int32_t DataOffset = 0;
  int32_t ManifestLength = 0;
  // Held from the creation of the work folder to the end of the run.
  std::unique_ptr<FolderLock> work_folder_lock;
};

}  // namespace kestrix
