// SPDX-License-Identifier: MIT
// The container stage: the packages laid out, the header and scrambled manifest written, the
// packages copied in, each package file deleted after its copy; and a re-pack's early data area.
#include "packing/container_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packing/container_format.hpp"
#include "packing/package_builder.hpp"
#include "packing/package_reuse.hpp"
#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path)
      : descriptor_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (const int error_number = errno; descriptor_ < 0) throw Failure("Cannot open file " + path, error_number);
  }
  ~ReadOnlyFile() { close(descriptor_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Reads exactly `size` bytes, or returns false.
  bool ReadWhole(char* buffer, size_t size) {
    while (size > 0) {
      const ssize_t got = read(descriptor_, buffer, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int descriptor_;
};

// A write that fails names the output and the reason ("No space left on
// device"): the run ends at once, with that one error.
void WriteOrFail(AtomicFile& container, const void* data, size_t size) {
  if (!container.Write(data, size)) throw Failure(container.WriteErrorText());
}

constexpr uint8_t kPadSource[4] = {PadByte, PadByte, PadByte, PadByte};

// Copies the first `size` bytes of a package file into the container, through
// `buffer` of kCopyBufferSize bytes.
void CopyPackageFile(AtomicFile& container, const std::string& path, size_t size, char* buffer) {
  ReadOnlyFile package(path);
  while (size > 0) {
    const size_t chunk = std::min(size, kCopyBufferSize);
    if (!package.ReadWhole(buffer, chunk)) throw Failure("Stream read error");
    WriteOrFail(container, buffer, chunk);
    size -= chunk;
  }
}

// Writes the manifest scrambled, slice by slice, so that the manifest of a
// large tree is never held whole. Each byte is the one that Hex2Dec reads
// back from its pair of hexadecimal digits in Encrypt's form, (byte +
// ScrambleAddend) mod 256, worked out directly: making that form, twice the
// manifest's size, and reading it back pair by pair took a twentieth of the
// time of a pack of 20,000 small files.
void WriteScrambledManifest(AtomicFile& container, const RunState& state) {
  std::string bytes;
  ForEachManifestSlice(state.PackageList, state.LayoutList, [&](std::string_view slice) {
    bytes.resize(slice.size());
    std::transform(slice.begin(), slice.end(), bytes.begin(), [](char c) {
      return static_cast<char>(static_cast<uint8_t>(static_cast<uint8_t>(c) + ScrambleAddend));
    });
    WriteOrFail(container, bytes.data(), bytes.size());
  });
}

// Deletes package files on a thread of its own while the stage copies the
// next ones: on ext4 a deletion costs about as much as copying a small
// package. Files are deleted in the order handed over, in batches, so that
// the thread is woken once per batch rather than once per package; the work
// folder still shrinks while the container grows.
class PackageDeleter {
 public:
  PackageDeleter() : thread_([this] { Run(); }) {}
  ~PackageDeleter() { Finish(); }
  PackageDeleter(const PackageDeleter&) = delete;
  PackageDeleter& operator=(const PackageDeleter&) = delete;

  // Hands a file over. When the thread is far behind (a slow disk, a busy
  // machine), waits for it, so that the paths waiting take little memory
  // also for a tree of 500,000 packages.
  void Delete(std::string path) {
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      caught_up_.wait(lock, [&] { return pending_.size() < kMostPending; });
      pending_.push_back(std::move(path));
      wake = pending_.size() >= kBatch;
    }
    if (wake) wake_.notify_one();
  }

  // Deletes what is still pending and stops the thread. Returns how many of
  // the files handed over could not be deleted; 0 when called again.
  size_t Finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return std::exchange(failures_, 0);
  }

 private:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kMostPending = 64 * kBatch;

  void Run() {
    std::vector<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return pending_.size() >= kBatch || finishing_; });
        batch.swap(pending_);
        if (batch.empty()) return;
      }
      caught_up_.notify_one();
      size_t failed = 0;
      for (const std::string& path : batch) failed += unlink(path.c_str()) != 0 ? 1 : 0;
      batch.clear();
      std::lock_guard lock(mutex_);
      failures_ += failed;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable caught_up_;
  std::vector<std::string> pending_;
  bool finishing_ = false;
  size_t failures_ = 0;
  std::thread thread_;
};

void LogDeleteFailures(size_t count, RunChannels& channels) {
  for (size_t i = 0; i < count; ++i) {
    channels.ReportProblem({ProblemKind::kOther, "", "Failed to delete temp file!"});
  }
}

void ThrowIfStopped(const ContainerSettings& settings) {
  if (settings.stop_requested != nullptr && settings.stop_requested->load()) {
    throw Failure("The run was stopped");
  }
}

}  // namespace

void LayOutPackages(RunState& state) {
  state.DataOffset = 0;
  state.LayoutList.reserve(state.PackageList.size());
  int64_t data_area = 0;
  for (size_t i = 0; i < state.PackageList.size(); ++i) {
    const int32_t size = PackageSizeToInt(state.PackageList.PackageSize(i));
    const int32_t padded = PadSize(size);
    if (data_area + padded > kLargestDataArea) {
      throw Failure("The packages need more than 2147483647 bytes, more than a container can hold");
    }
    state.LayoutList.push_back({size, padded, static_cast<int32_t>(data_area)});
    data_area += padded;
  }
  state.DataOffset = static_cast<int32_t>(data_area);
}

std::unique_ptr<EarlyDataArea> EarlyDataArea::Start(const std::string& output_file, const ScanRecords& records,
                                                    const OldContainer& old_container) {
  // The manifest of the records at the sizes they are likely to get.
  size_t manifest_length = 0;
  uint64_t data_area = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string relative_path = records.RelativePath(i);
    const uint32_t size = old_container.LikelyPackageSize(relative_path);
    manifest_length += ManifestEntryLength(i, relative_path.size(), size, data_area);
    data_area += (static_cast<uint64_t>(size) + 3) / 4 * 4;
  }
  const uint64_t head_size = kHeaderSize + PaddedManifestLength(manifest_length);
  std::unique_ptr<AtomicFile> file;
  try {
    file = std::make_unique<AtomicFile>(output_file);
  } catch (const Failure&) {
    return nullptr;
  }
  file->KeepIfUnchanged();
  file->LabelContent(PackerIdentity());
  file->Reserve(head_size + data_area);
  file->WriteBodyFirst(head_size);
  return std::unique_ptr<EarlyDataArea>(new EarlyDataArea(std::move(file), old_container));
}

EarlyDataArea::EarlyDataArea(std::unique_ptr<AtomicFile> file, const OldContainer& old_container)
    : file_(std::move(file)) {
  if (old_container.PlainPosition(0) || old_container.package_count() == 0) {
    same_as_ = &old_container;
    file_->PauseLabelDigest();
  }
}

void EarlyDataArea::Put(const char* bytes, size_t size) { WriteOrFail(*file_, bytes, size); }

void EarlyDataArea::Pad(uint32_t size) {
  Put(reinterpret_cast<const char*>(kPadSource), (4 - size % 4) % 4);
  written_ += (static_cast<uint64_t>(size) + 3) / 4 * 4;
  ++count_;
}

void EarlyDataArea::Differ() {
  if (same_as_ == nullptr) return;
  const OldContainer& old = *std::exchange(same_as_, nullptr);
  file_->ResumeLabelDigest([&old, this](Sha256& digest) { return old.FeedDataArea(written_, digest); });
}

void EarlyDataArea::End() {
  if (same_as_ != nullptr && written_ == same_as_->data_area_size() && same_as_->LabelHolds()) {
    file_->KnownLabelDigest(same_as_->label_digest());
    same_as_ = nullptr;
  }
  Differ();
}

void EarlyDataArea::AddBytes(std::string_view bytes, uint32_t size) {
  if (bytes.size() < size) throw Failure("Stream read error");
  Differ();
  Put(bytes.data(), size);
  Pad(size);
}

void EarlyDataArea::AddOld(const OldContainer& old_container, const OldPackage& package, uint32_t size) {
  if (same_as_ != &old_container || old_container.PlainPosition(package.old_index) != written_) Differ();
  // Where the output being compared is the old container itself and the
  // package lies where it goes, its bytes are the output's own: neither read
  // nor compared now, only checked with the rest at the end.
  const std::optional<FileIdentity>& old_file = old_container.identity();
  if (old_file &&
      file_->TakeTargetsOwn(*old_file, old_container.FilePosition(package.old_index), size, package.crc)) {
    Pad(size);
    return;
  }
  old_container.CopyPackage(package, size, scratch_, [this](const char* bytes, size_t count) { Put(bytes, count); });
  Pad(size);
}

bool EarlyDataArea::AddFile(const std::string& path, uint32_t size) {
  if (!buffer_) buffer_ = std::make_unique<char[]>(kCopyBufferSize);
  Differ();
  CopyPackageFile(*file_, path, size, buffer_.get());
  Pad(size);
  return unlink(path.c_str()) == 0;
}

namespace {

// Writes the container and copies the packages from `first_uncopied` on,
// handing each copied package file to the deleter.
void WriteContainerFile(const ContainerSettings& settings, RunState& state, RunChannels& channels,
                        PackageDeleter& deleter, size_t& first_uncopied) {
  LayOutPackages(state);
  const size_t manifest_length = ManifestLength(state.PackageList, state.LayoutList);
  if (manifest_length > static_cast<size_t>(INT32_MAX)) {
    throw Failure("The manifest needs more than 2147483647 bytes, more than a container can hold");
  }
  state.ManifestLength = static_cast<int32_t>(manifest_length);

  channels.AppendLog("Preparing WAD...");
  channels.Pump();
  const uint64_t head_size = kHeaderSize + static_cast<uint64_t>(state.ManifestLength);
  std::unique_ptr<AtomicFile> own_container;
  EarlyDataArea* const early = settings.early_data_area;
  if (early != nullptr) {
    if (early->count() != state.PackageList.size()) {
      throw std::logic_error("The data area written early lacks packages");
    }
    early->file().BeginHead(head_size);
    first_uncopied = early->count();
  } else {
    own_container = std::make_unique<AtomicFile>(settings.output_file);
    // A re-pack that comes to the same bytes leaves the output as it is.
    own_container->KeepIfUnchanged();
    // The next re-pack takes packages over only from a container whose data
    // area still agrees with its label (package_reuse.hpp).
    own_container->LabelContent(PackerIdentity());
    own_container->Reserve(head_size + static_cast<uint64_t>(state.DataOffset));
  }
  AtomicFile& container = early != nullptr ? early->file() : *own_container;
  // Header: magic, tag, manifest length (little-endian).
  WriteOrFail(container, state.ContainerMagic.data(), state.ContainerMagic.size());
  WriteOrFail(container, state.ContainerTag.data(), state.ContainerTag.size());
  const auto length_field = LittleEndian32(state.ManifestLength);
  WriteOrFail(container, length_field.data(), length_field.size());
  channels.AppendLog("Creating Manifest..");
  channels.Pump();

  WriteScrambledManifest(container, state);
  // The data area is the labelled part; one written early is already.
  if (early == nullptr) container.StartLabelledPart();

  // The data area: every package followed by its pad bytes.
  const size_t count = state.PackageList.size();
  channels.SetProgressMinimum(0);
  channels.SetProgressPosition(0);
  channels.SetProgressMaximum(static_cast<int>(count));
  channels.AppendLog("Stage completed!");
  channels.AppendLog("Building WAD..");
  channels.Pump();
  // Packages already in the data area count as they are passed.
  for (size_t i = 0; early != nullptr && i < count; ++i) {
    ThrowIfStopped(settings);
    channels.StepProgress();
    channels.Pump();
  }
  const auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  ReuseScratch scratch;
  for (size_t& i = first_uncopied; i < count; ++i) {
    ThrowIfStopped(settings);
    const LayoutRecord& layout = state.LayoutList[i];
    if (state.held_packages.Contains(i)) {
      state.held_packages.Read(i, static_cast<size_t>(layout.size), [&container](const char* bytes, size_t size) {
        WriteOrFail(container, bytes, size);
      });
      WriteOrFail(container, kPadSource, static_cast<size_t>(layout.padded_size - layout.size));
    } else if (const OldPackage* old = state.old_packages.Find(i); old != nullptr && settings.old_container) {
      settings.old_container->CopyPackage(*old, static_cast<uint32_t>(layout.size), scratch,
                                          [&container](const char* bytes, size_t size) {
                                            WriteOrFail(container, bytes, size);
                                          });
      WriteOrFail(container, kPadSource, static_cast<size_t>(layout.padded_size - layout.size));
    } else {
      const std::string path = settings.work_folder + "/" + PackageName(i);
      CopyPackageFile(container, path, static_cast<size_t>(layout.size), buffer.get());
      WriteOrFail(container, kPadSource, static_cast<size_t>(layout.padded_size - layout.size));
      deleter.Delete(path);
    }
    channels.StepProgress();
    channels.Pump();
  }
  LogDeleteFailures(deleter.Finish(), channels);
  if (settings.release_old_container) settings.release_old_container();
  container.Commit();
}

}  // namespace

void WriteContainer(const ContainerSettings& settings, RunState& state, RunChannels& channels) {
  PackageDeleter deleter;
  size_t first_uncopied = 0;
  try {
    WriteContainerFile(settings, state, channels, deleter, first_uncopied);
  } catch (...) {
    // A stage that ends early removes the package files of the run: those
    // copied are deleted as they would have been one by one, and their
    // failures logged before the run ends; those not copied go as well.
    LogDeleteFailures(deleter.Finish(), channels);
    for (size_t i = first_uncopied; i < state.PackageList.size(); ++i) {
      if (!state.held_packages.Contains(i) && state.old_packages.Find(i) == nullptr) {
        unlink((settings.work_folder + "/" + PackageName(i)).c_str());
      }
    }
    state.held_packages.clear();
    state.old_packages.clear();
    throw;
  }
  // The packages held in memory or in the old container are in the container now.
  state.held_packages.clear();
  state.old_packages.clear();
  if (rmdir(settings.work_folder.c_str()) != 0) {
    channels.ReportProblem({ProblemKind::kOther, "", "Failed to remove temp folder!"});
  }
  channels.AppendLog("Stage completed!");
}

}  // namespace kestrix
