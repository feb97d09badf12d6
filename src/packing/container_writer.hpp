// SPDX-License-Identifier: MIT
#pragma once

// The container stage: lays the packages out, builds and scrambles the
// manifest, writes the container at the output path, copies every package
// file into it (deleting each after its copy) and removes the work folder.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packing/package_reuse.hpp"
#include "packing/run_channels.hpp"
#include "packing/run_state.hpp"
#include "platform/atomic_file.hpp"

namespace kestrix {

// The data area of a re-pack's container, written while the packages are
// built: the processing stage adds each package as it commits it, into the
// new container's temporary file after room for a head (header and
// manifest) of the size that the old container's records suggest. The
// container stage then writes the head; a head of another size moves the
// data area once. The output's bytes are compared as they come, as in
// AtomicFile::KeepIfUnchanged.
class EarlyDataArea {
 public:
  // nullptr when the output cannot be created now: the container stage then
  // creates it, and reports why it cannot, as without an early data area.
  static std::unique_ptr<EarlyDataArea> Start(const std::string& output_file, const ScanRecords& records,
                                              const OldContainer& old_container);

  // Add the next package of PackageList, of `size` bytes, and its pad bytes:
  // from memory, from the old container, or from a package file, which is
  // then deleted (AddFile returns false when it could not be). Throw Failure:
  // "Cannot write <output>: <reason>", "Cannot open file <package>", "Stream
  // read error", or OldContainer::CopyPackage's.
  void AddBytes(std::string_view bytes, uint32_t size);
  void AddOld(const OldContainer& old_container, const OldPackage& package, uint32_t size);
  bool AddFile(const std::string& path, uint32_t size);

  // Packages added.
  size_t count() const { return count_; }
  AtomicFile& file() { return *file_; }

  // After the last package, while the old container is still open: settles
  // the label's digest.
  void End();

 private:
  EarlyDataArea(std::unique_ptr<AtomicFile> file, const OldContainer& old_container);
  void Put(const char* bytes, size_t size);
  void Pad(uint32_t size);
  // The data area is no longer the old one's: its digest is worked out from
  // here on, after that of the part that was.
  void Differ();

  std::unique_ptr<AtomicFile> file_;
  // While every package so far was taken over from where it lay in the old
  // container's data area, which its label holds for, the new data area is
  // that one's so far, byte for byte (each copy is checked against the
  // CRC-32 of the bytes hashed, and the pad bytes are a run's): its digest
  // is not worked out again. `same_as_` is the old container then, and
  // `written_` what was added.
  const OldContainer* same_as_ = nullptr;
  uint64_t written_ = 0;
  ReuseScratch scratch_;
  std::unique_ptr<char[]> buffer_;
  size_t count_ = 0;
};

struct ContainerSettings {
  std::string output_file;  // taken unchanged
  std::string work_folder;  // no trailing "/"
  const std::atomic<bool>* stop_requested = nullptr;
  // A re-pack's old container, which the packages in RunState::old_packages
  // are copied from; `release_old_container` lets it go once they are, so that
  // the new container can take its place.
  const OldContainer* old_container = nullptr;
  std::function<void()> release_old_container{};
  // Holds every package of PackageList already, when set.
  EarlyDataArea* early_data_area = nullptr;
};

// Fills LayoutList and DataOffset from PackageList. Throws
// Failure("'<size>' is not a valid integer value") for a package of 2 GiB or
// more, and refuses a data area larger than 2147483647 bytes.
void LayOutPackages(RunState& state);

// The whole stage, from "Preparing WAD..." to its last "Stage completed!".
// The container is written to a temporary file beside the output and renamed
// over it once complete, so a failure leaves any previous output untouched.
// Throws Failure: "Cannot create file <output>", "Cannot open file <package>",
// "Stream read error", "Cannot write <output>: <reason>", or the layout's
// failures (before anything is created); the package files of PackageList are
// then removed, copied or not. A package file that cannot be deleted, or a
// work folder that cannot be removed, is logged as a "** Error: " line.
void WriteContainer(const ContainerSettings& settings, RunState& state, RunChannels& channels);

}  // namespace kestrix
