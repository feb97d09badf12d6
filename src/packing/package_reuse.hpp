// SPDX-License-Identifier: MIT
#pragma once

// Re-packing onto an existing container: a media file whose package in the
// old container is exactly what a fresh add would write now gets the old
// package's bytes instead of being compressed again. The result is byte for
// byte the container a fresh pack of the same tree gives.
//
// How a package is shown to be those bytes. The container must carry its
// content label (content_label.hpp): the label names the packer that wrote
// it (PackerIdentity: this program's version, the compression libraries'
// and the revision of how entries are deflated) and the SHA-256 of its data
// area as that run wrote it. A container without a label, of another packer,
// or whose data area no longer has that digest (damage, another program) is
// not used at all: every package is built afresh. In a container that passes,
// every package was deflated by this very compressor, which gives the same
// bytes for the same files on every run. A package is then taken over when
// its end record, central directory and local headers are those the add
// writes for the files as they are now (names, sizes, times, attributes) and
// every entry's data, inflated, is the file's bytes, compared in full: never
// on CRC-32, size and time alone.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packing/container_reader.hpp"
#include "packing/package_files.hpp"
#include "packing/run_state.hpp"
#include "platform/content_label.hpp"
#include "platform/file_identity.hpp"

struct libdeflate_decompressor;

namespace kestrix {

// Names what makes a package's bytes. Containers are labelled with it, and a
// re-pack takes packages over only from a container of the same identity.
// kDeflateRevision in it is raised with every change that gives other bytes
// for the same files.
std::string PackerIdentity();

// What one thread keeps from one package to the next while checking and
// copying packages of the old container: a block for a package and one for an
// inflated entry, each of up to 1 MiB, and a decompressor, so that the many
// small packages take no fresh memory from the system each time; and the
// media folder that the files are opened below (`confine`: see
// PackageFileOpener).
class ReuseScratch {
 public:
  explicit ReuseScratch(bool confine = false);
  ~ReuseScratch();
  ReuseScratch(const ReuseScratch&) = delete;
  ReuseScratch& operator=(const ReuseScratch&) = delete;

  // Room for `size` bytes, contents undefined: the package block or the
  // inflated block when `size` fits, otherwise a fresh block kept in `fresh`.
  uint8_t* Package(size_t size, std::unique_ptr<uint8_t[]>& fresh);
  uint8_t* Inflated(size_t size, std::unique_ptr<uint8_t[]>& fresh);
  // A block of kFileBlockSize bytes for reading a media file, contents
  // undefined.
  uint8_t* FileBlock();
  static constexpr size_t kFileBlockSize = 256 << 10;
  // nullptr when none could be made.
  libdeflate_decompressor* Decompressor();
  PackageFileOpener& Files() { return files_; }

 private:
  PackageFileOpener files_;
  std::unique_ptr<uint8_t[]> package_;
  std::unique_ptr<uint8_t[]> inflated_;
  std::unique_ptr<uint8_t[]> file_block_;
  libdeflate_decompressor* decompressor_ = nullptr;
};

// What the packs of one kvq pack --watch remember between them, so that a
// re-pack need not inflate and compare again the packages whose files nobody
// has written since. For every package a check found to hold its files'
// bytes, a key: a digest of the record's path, the package's size and
// CRC-32, and each file's identity as it was opened for the check (device,
// inode, size, modification and change times, mode). A later check that
// arrives at the same key (the same package bytes, by CRC-32, in a container
// whose label held; files of the same identity) takes the comparison as
// done and checks the package's headers only. The system sets a file's
// change time on every write and no program can set it back; a file changed
// within kRacyWindow before the pack that checked it gets no key, as a write
// in the same tick of the system's clock could leave its times as they were.
class ReuseMemory {
 public:
  using Key = std::array<uint8_t, 16>;
  static constexpr std::chrono::seconds kRacyWindow{2};

  explicit ReuseMemory(std::chrono::nanoseconds racy_window = kRacyWindow) : racy_window_(racy_window) {}

  // Before a pack: `now` is when it starts.
  void BeginPack(std::chrono::system_clock::time_point now);
  // After it: the keys of a pack that ended well are what the next one knows.
  void EndPack(bool succeeded);

  bool Knows(const Key& key) const;
  // Thread-safe.
  void Remember(const Key& key);
  // Changes before this, in nanoseconds since 1970, are old enough to key.
  int64_t racy_limit_ns() const { return racy_limit_ns_; }
  size_t known() const { return known_.size(); }

 private:
  const std::chrono::nanoseconds racy_window_;
  std::vector<Key> known_;  // sorted
  std::mutex mutex_;
  std::vector<Key> seen_;  // under mutex_
  int64_t racy_limit_ns_ = 0;
};

// The identities of a record's files, taken before a package of them is
// built, so that ReuseMemory may remember the package once it is: the files
// then need no comparison at the next pack that finds them as they were.
class BuiltPackageStamps {
 public:
  // Of `files`, the record's files as the add is given them (see
  // PackageFiles). Nothing when one could not be opened or is no regular
  // file: the add reports it, and nothing is remembered.
  static std::optional<BuiltPackageStamps> Take(const ScanRecord& record, const PackageFiles& files);
  ~BuiltPackageStamps();
  BuiltPackageStamps(BuiltPackageStamps&&) noexcept;
  BuiltPackageStamps& operator=(BuiltPackageStamps&&) noexcept;

  // Remembers that the package of `bytes`, built by the add since Take,
  // holds the files, when they are as Take found them and old enough.
  void Remember(ReuseMemory& memory, const ScanRecord& record, std::string_view bytes) const;

 private:
  struct Files;
  explicit BuiltPackageStamps(std::unique_ptr<Files> files);
  std::unique_ptr<Files> files_;
};

// An old package that a worker found to hold what a fresh add would write
// now (OldContainer::Check), not yet known to be this packer's bytes.
struct ReuseCandidate {
  OldPackage package;  // which, and the CRC-32 of the bytes checked
  uint32_t size = 0;
};

class OldContainer {
 public:
  // Opens the container at `path`. Returns nullptr when there is no file
  // there, it cannot be read as a container, or its label is missing or
  // names another packer or another length: the run then packs every file
  // afresh. Whether the data area still has the digest its label names (see
  // above) is found out on a thread of its own, while the run goes on
  // (LabelHolds); a set `stop` cuts that short, as a label that does not
  // hold.
  static std::unique_ptr<OldContainer> Open(const std::string& path,
                                            const std::atomic<bool>* stop = nullptr);
  // Lets Check go by what the packs before remember, and add to it.
  void UseMemory(ReuseMemory* memory) { memory_ = memory; }
  ~OldContainer();
  OldContainer(const OldContainer&) = delete;
  OldContainer& operator=(const OldContainer&) = delete;

  // Whether the data area, read whole once, had the digest the label names;
  // waits until that is known. Until it is, no package is taken over.
  bool LabelHolds() const;
  // Whether LabelHolds would answer at once.
  bool LabelChecked() const;

  // When the old package of `record` is what a fresh add of its files (the
  // media file and the companions the scan found, as PackageFileList names
  // them) would write, returns the package's size. The package stays
  // in the old container (`old` tells which and the CRC-32 of the bytes
  // checked; CopyPackage copies it). Otherwise returns nothing. A
  // record whose media file is gone, or any of whose files cannot be opened
  // or read, is no regular file or changes while it is read, is never taken
  // over: its add reports it. May be called from several threads at once,
  // each with its own `scratch`. Check and then Confirm, in one.
  std::optional<uint32_t> Reuse(const ScanRecord& record, std::optional<OldPackage>& old,
                                ReuseScratch& scratch) const;

  // Reuse in two steps, so that a worker may check packages while the label
  // is still being checked: Check compares the old package with the files,
  // in full, without waiting; Confirm waits for the label and tells whether
  // the package checked is one it holds for, unchanged since.
  std::optional<ReuseCandidate> Check(const ScanRecord& record, ReuseScratch& scratch) const;
  bool Confirm(const ReuseCandidate& candidate) const;

  // Hands the bytes of a package that Reuse left in the old container to
  // `write`, a package of up to 1 MiB at once, a larger one in pieces. Throws
  // Failure when they can no longer be read, or are no longer the bytes that
  // were checked (a larger package only after `write` had all of it).
  void CopyPackage(const OldPackage& package, uint32_t size, ReuseScratch& scratch,
                   const std::function<void(const char*, size_t)>& write) const;

  size_t package_count() const { return reader_.records().size(); }

  // Which file the old container is, and where in it the package
  // `old_index` begins.
  const std::optional<FileIdentity>& identity() const { return identity_; }
  uint64_t FilePosition(uint32_t old_index) const { return reader_.records().Position(old_index); }

  // Where the old package `old_index` begins in the data area, when the
  // packages lie back to back there as a run writes them, each padded to a
  // multiple of 4 and the last one ending the file; otherwise nothing.
  std::optional<uint64_t> PlainPosition(uint32_t old_index) const;
  // The data area's length, and, when LabelHolds, its digest.
  uint64_t data_area_size() const { return label_.size - label_.start; }
  const Sha256Digest& label_digest() const { return label_.digest; }
  // Gives `digest` the first `size` bytes of the data area as they are now;
  // false when they cannot be read.
  bool FeedDataArea(uint64_t size, Sha256& digest) const;

  // The size of the old package of `relative_path`, or for a path that has
  // none the mean size of the old packages: what its new package is likely
  // to take.
  uint32_t LikelyPackageSize(const std::string& relative_path) const;

 private:
  OldContainer(ContainerReader reader, ContentLabel label, const std::atomic<bool>* stop);
  // The index of the old record of `relative_path`.
  std::optional<size_t> Find(const std::string& relative_path) const;
  // Reads the data area, notes each package's CRC-32 and settles LabelHolds.
  void CheckLabel();

  ContainerReader reader_;
  const std::optional<FileIdentity> identity_;
  const ContentLabel label_;
  const std::atomic<bool>* const stop_;
  ReuseMemory* memory_ = nullptr;
  // Record indexes sorted by relative path.
  std::vector<uint32_t> by_path_;
  uint32_t mean_size_ = 0;
  bool plain_ = false;  // see PlainPosition
  // The CRC-32 of each package as the data area was found to agree with the
  // label: a package whose bytes changed since is not taken over. Written by
  // the label check before it is settled.
  std::vector<uint32_t> labelled_crcs_;
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  bool checked_ = false;  // under mutex_
  bool holds_ = false;    // under mutex_
  std::atomic<bool> checked_flag_{false};
  std::atomic<bool> quit_{false};
  std::thread checker_;
};

}  // namespace kestrix
