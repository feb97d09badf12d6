// SPDX-License-Identifier: MIT
#pragma once

// Re-packing onto an existing container: a media file whose package in the
// old container holds exactly what a fresh add would put in it (the same
// entry names, sizes, modification times and attributes as the compression
// module writes them, see entry_metadata.hpp, and CRC-32 of the files as they
// are now) gets the old package's
// bytes instead of being compressed again. The result is byte for byte the
// container a fresh pack of the same tree gives.
//
// Nothing of the old container is trusted without a check: its header,
// manifest and pad bytes are read by the container reader, and every package
// taken over has its end record, central directory and local headers checked
// against each other and against the files, and every entry's data inflated
// and its CRC-32 compared. A package that fails any check is simply built
// afresh. Inflating is what the check spends most of its time on; it is left
// out for a package whose bytes are those the container's content label
// (content_label.hpp) vouches for: the label holds the CRC-32 of the whole
// container as the run that wrote it wrote it, the whole file is read and
// found to agree with it when the container is opened, and each package,
// when it is checked, still has the CRC-32 it had then. So a container that
// changed since it was written (damage, another program) has every package
// inflated as before.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packing/container_reader.hpp"
#include "packing/run_state.hpp"

struct libdeflate_decompressor;

namespace kestrix {

// What one thread keeps from one package to the next while checking and
// copying packages of the old container: a block for a package and one for an
// inflated entry, each of up to 1 MiB, and a decompressor, so that the many
// small packages take no fresh memory from the system each time.
class ReuseScratch {
 public:
  ReuseScratch();
  ~ReuseScratch();
  ReuseScratch(const ReuseScratch&) = delete;
  ReuseScratch& operator=(const ReuseScratch&) = delete;

  // Room for `size` bytes, contents undefined: the package block or the
  // inflated block when `size` fits, otherwise a fresh block kept in `fresh`.
  uint8_t* Package(size_t size, std::unique_ptr<uint8_t[]>& fresh);
  uint8_t* Inflated(size_t size, std::unique_ptr<uint8_t[]>& fresh);
  // nullptr when none could be made.
  libdeflate_decompressor* Decompressor();

 private:
  std::unique_ptr<uint8_t[]> package_;
  std::unique_ptr<uint8_t[]> inflated_;
  libdeflate_decompressor* decompressor_ = nullptr;
};

class OldContainer {
 public:
  // Opens the container at `path` for a run over `records`, whose full paths
  // begin with `root`. Returns nullptr when there is no file there or it
  // cannot be read as a container: the run then packs every file afresh.
  static std::unique_ptr<OldContainer> Open(const std::string& path, const std::string& root,
                                            const ScanRecords& records);

  // When the old package of `record` holds what a fresh add of its files
  // (the media file and the companions the scan found, as PackageFileList
  // names them) would write, returns the package's size. The package stays
  // in the old container (`old` tells which and the CRC-32 of the bytes
  // checked; CopyPackage copies it). Otherwise returns nothing. A
  // record whose media file is gone, or any of whose files cannot be opened
  // or read, is no regular file or changes while it is read, is never taken
  // over: its add reports it. May be called from several threads at once,
  // each with its own `scratch`.
  std::optional<uint32_t> Reuse(const ScanRecord& record, std::optional<OldPackage>& old,
                                ReuseScratch& scratch) const;

  // Hands the bytes of a package that Reuse left in the old container to
  // `write`, a package of up to 1 MiB at once, a larger one in pieces. Throws
  // Failure when they can no longer be read, or are no longer the bytes that
  // were checked (a larger package only after `write` had all of it).
  void CopyPackage(const OldPackage& package, uint32_t size, ReuseScratch& scratch,
                   const std::function<void(const char*, size_t)>& write) const;

  size_t package_count() const { return reader_.records().size(); }

  // The size of the old package of `relative_path`, or for a path that has
  // none the mean size of the old packages: what its new package is likely
  // to take.
  uint32_t LikelyPackageSize(const std::string& relative_path) const;

 private:
  OldContainer(ContainerReader reader, bool same_whole_file_budget, std::vector<uint32_t> labelled_crcs);
  const ContainerRecord* Find(const std::string& relative_path) const;
  // Whether package `index`, whose bytes now have CRC-32 `crc`, has the
  // bytes that the container's label vouches for.
  bool Labelled(size_t index, uint32_t crc) const;

  ContainerReader reader_;
  // Record indexes sorted by relative path.
  std::vector<uint32_t> by_path_;
  // Whether the old run deflated the same files in memory as this one does:
  // which files that is depends on the run's lists (WholeFileBudgetFor). Where
  // it may differ, larger files are compressed afresh, since in-memory and
  // streamed deflating give different bytes.
  bool same_whole_file_budget_;
  uint32_t mean_size_ = 0;
  // When the container had the bytes its label names as it was opened: the
  // CRC-32 of each package then. Empty otherwise.
  std::vector<uint32_t> labelled_crcs_;
};

}  // namespace kestrix
