#include "packing/container_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "packing/container_format.hpp"
#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path)
      : descriptor_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (descriptor_ < 0) throw Failure("Cannot open file " + path);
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

void WriteOrFail(AtomicFile& container, const void* data, size_t size) {
  if (!container.Write(data, size)) throw Failure("Stream write error");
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

void ThrowIfStopped(const ContainerSettings& settings) {
  if (settings.stop_requested != nullptr && settings.stop_requested->load()) {
    throw Failure("The run was stopped");
  }
}

}  // namespace

void LayOutPackages(RunState& state) {
  state.DataOffset = 0;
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

void WriteContainer(const ContainerSettings& settings, RunState& state, RunChannels& channels) {
  LayOutPackages(state);
  const std::string manifest = BuildManifestText(state.PackageList, state.LayoutList);
  state.ManifestLength = static_cast<int32_t>(manifest.size());
  const std::string scrambled_hex = Encrypt(manifest);

  channels.AppendLog("Preparing WAD...");
  channels.Pump();
  AtomicFile container(settings.output_file);
  // Header: magic, tag, manifest length (little-endian).
  WriteOrFail(container, state.ContainerMagic.data(), state.ContainerMagic.size());
  WriteOrFail(container, state.ContainerTag.data(), state.ContainerTag.size());
  const auto manifest_length = LittleEndian32(state.ManifestLength);
  WriteOrFail(container, manifest_length.data(), manifest_length.size());
  channels.AppendLog("Creating Manifest..");
  channels.Pump();

  // The scrambled manifest, one byte per pair of hexadecimal digits.
  std::string manifest_bytes;
  manifest_bytes.reserve(manifest.size());
  for (size_t i = 0; i + 1 < scrambled_hex.size(); i += 2) {
    manifest_bytes += static_cast<char>(Hex2Dec(std::string_view(scrambled_hex).substr(i, 2)));
  }
  WriteOrFail(container, manifest_bytes.data(), manifest_bytes.size());

  // The data area: every package followed by its pad bytes.
  const size_t count = state.PackageList.size();
  channels.SetProgressMinimum(0);
  channels.SetProgressPosition(0);
  channels.SetProgressMaximum(static_cast<int>(count));
  channels.AppendLog("Stage completed!");
  channels.AppendLog("Building WAD..");
  channels.Pump();
  const auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  for (size_t i = 0; i < count; ++i) {
    ThrowIfStopped(settings);
    const std::string path = settings.work_folder + "/" + state.PackageList[i].package_name;
    CopyPackage(container, path, state.LayoutList[i], buffer.get());
    if (unlink(path.c_str()) != 0) channels.AppendLog("** Error: Failed to delete temp file!");
    channels.StepProgress();
    channels.Pump();
  }
  container.Commit();

  if (rmdir(settings.work_folder.c_str()) != 0) {
    channels.AppendLog("** Error: Failed to remove temp folder!");
  }
  channels.AppendLog("Stage completed!");
}

}  // namespace kestrix
