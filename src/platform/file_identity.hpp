// SPDX-License-Identifier: MIT
#pragma once
// Where a file or folder lives on disk, to tell whether two paths or two open
// files lead to the same one. On Windows: the volume's serial number and the
// file's index on it.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kestrix {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  size_t operator()(const FileIdentity& identity) const {
    return std::hash<unsigned long long>()(static_cast<unsigned long long>(identity.inode) * 31u +
                                           static_cast<unsigned long long>(identity.device));
  }
};

}  // namespace kestrix
