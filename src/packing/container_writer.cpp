#include "packing/container_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packing/container_format.hpp"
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

// Copies one package file into the container, followed by its pad bytes.
void CopyPackage(AtomicFile& container, const std::string& path, const LayoutRecord& layout,
                 char* buffer) {
  static constexpr uint8_t kPadSource[4] = {PadByte, PadByte, PadByte, PadByte};
  ReadOnlyFile package(path);
  size_t remaining = static_cast<size_t>(layout.size);
  while (remaining > 0) {
    const size_t chunk = std::min(remaining, kCopyBufferSize);
    if (!package.ReadWhole(buffer, chunk)) throw Failure("Stream read error");
    WriteOrFail(container, buffer, chunk);
    remaining -= chunk;
  }
  const auto pad = static_cast<size_t>(layout.padded_size - layout.size);
  if (pad > 0) WriteOrFail(container, kPadSource, pad);
}

// Writes the manifest scrambled: one byte per pair of hexadecimal digits of
// its encrypted form. Slice by slice, so that the hexadecimal form of a large
// tree's manifest, twice the manifest's size, is never held whole.
void WriteScrambledManifest(AtomicFile& container, std::string_view manifest) {
  static constexpr size_t kSlice = 64 * 1024;
  std::string bytes;
  for (size_t start = 0; start < manifest.size(); start += kSlice) {
    const std::string hex = Encrypt(manifest.substr(start, kSlice));
    bytes.clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(Hex2Dec(std::string_view(hex).substr(i, 2)));
    }
    WriteOrFail(container, bytes.data(), bytes.size());
  }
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

  void Delete(std::string path) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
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

  void Run() {
    std::vector<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return pending_.size() >= kBatch || finishing_; });
        batch.swap(pending_);
        if (batch.empty()) return;
      }
      size_t failed = 0;
      for (const std::string& path : batch) failed += unlink(path.c_str()) != 0 ? 1 : 0;
      batch.clear();
      std::lock_guard lock(mutex_);
      failures_ += failed;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> pending_;
  bool finishing_ = false;
  size_t failures_ = 0;
  std::thread thread_;
};

void LogDeleteFailures(size_t count, RunChannels& channels) {
  for (size_t i = 0; i < count; ++i) channels.AppendLog("** Error: Failed to delete temp file!");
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
  for (const PackageRecord& package : state.PackageList) {
    const int32_t size = PackageSizeToInt(package.package_size);
    const int32_t padded = PadSize(size);
    if (data_area + padded > kLargestDataArea) {
      throw Failure("The packages need more than 2147483647 bytes, more than a container can hold");
    }
    state.LayoutList.push_back({size, padded, static_cast<int32_t>(data_area)});
    data_area += padded;
  }
  state.DataOffset = static_cast<int32_t>(data_area);
}

namespace {

// Writes the container and copies the packages from `first_uncopied` on,
// handing each copied package file to the deleter.
void WriteContainerFile(const ContainerSettings& settings, RunState& state, RunChannels& channels,
                        PackageDeleter& deleter, size_t& first_uncopied) {
  LayOutPackages(state);
  std::string manifest = BuildManifestText(state.PackageList, state.LayoutList);
  state.ManifestLength = static_cast<int32_t>(manifest.size());

  channels.AppendLog("Preparing WAD...");
  channels.Pump();
  AtomicFile container(settings.output_file);
  container.Reserve(kHeaderSize + static_cast<uint64_t>(state.ManifestLength) +
                    static_cast<uint64_t>(state.DataOffset));
  // Header: magic, tag, manifest length (little-endian).
  WriteOrFail(container, state.ContainerMagic.data(), state.ContainerMagic.size());
  WriteOrFail(container, state.ContainerTag.data(), state.ContainerTag.size());
  const auto manifest_length = LittleEndian32(state.ManifestLength);
  WriteOrFail(container, manifest_length.data(), manifest_length.size());
  channels.AppendLog("Creating Manifest..");
  channels.Pump();

  WriteScrambledManifest(container, manifest);
  manifest = std::string();

  // The data area: every package followed by its pad bytes.
  const size_t count = state.PackageList.size();
  channels.SetProgressMinimum(0);
  channels.SetProgressPosition(0);
  channels.SetProgressMaximum(static_cast<int>(count));
  channels.AppendLog("Stage completed!");
  channels.AppendLog("Building WAD..");
  channels.Pump();
  const auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  for (size_t& i = first_uncopied; i < count; ++i) {
    ThrowIfStopped(settings);
    const std::string path = settings.work_folder + "/" + state.PackageList[i].package_name;
    CopyPackage(container, path, state.LayoutList[i], buffer.get());
    deleter.Delete(path);
    channels.StepProgress();
    channels.Pump();
  }
  LogDeleteFailures(deleter.Finish(), channels);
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
      unlink((settings.work_folder + "/" + state.PackageList[i].package_name).c_str());
    }
    throw;
  }
  if (rmdir(settings.work_folder.c_str()) != 0) {
    channels.AppendLog("** Error: Failed to remove temp folder!");
  }
  channels.AppendLog("Stage completed!");
}

}  // namespace kestrix
