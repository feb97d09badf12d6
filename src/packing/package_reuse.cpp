// SPDX-License-Identifier: MIT
// Re-packing onto an existing container: an old package is taken over only when its bytes
// are shown to be what a fresh add of the same files would write, and copied into the new one.
#include "packing/package_reuse.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "archive/archive_component.hpp"
#include "archive/compression_module/entry_metadata.hpp"
#include "archive/compression_module/zip_records.hpp"
#include "packing/package_builder.hpp"
#include "packing/run_problem.hpp"
#include "platform/byte_budget.hpp"
#include "platform/content_label.hpp"
#include "platform/failure.hpp"
#include "platform/sha256.hpp"

namespace kestrix {

namespace {

using stravo::Get16;
using stravo::Get32;
using stravo::kCentralRecordSignature;
using stravo::kCentralRecordSize;
using stravo::kEndSignature;
using stravo::kEndSize;
using stravo::kLocalHeaderSignature;
using stravo::kLocalHeaderSize;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
// General-purpose flags: encrypted, sizes in a data descriptor after the
// data, maximum compression, the name in UTF-8.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagMaximumCompression = 0x0002;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kVersionStored = 10;
constexpr uint16_t kVersionDeflated = 20;

// Packages up to this size are read whole with one read and written with
// one write; larger ones are checked and copied in pieces.
constexpr size_t kWholePackageLimit = 1 << 20;
constexpr size_t kChunk = 256 << 10;
// What the inflate checks of all workers may hold at once: an entry's
// deflated data and what it inflates to. Entries that need more are inflated
// in pieces by zlib, more slowly but in little memory.
constexpr uint64_t kInflateBudget = 16ull << 20;
// Raised with every change that gives other package bytes for the same
// files: how entries are deflated, what their headers hold.
constexpr int kDeflateRevision = 3;

std::string BareName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool EndsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  if (suffix.size() > name.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) {
                      const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
                      return upper(a) == upper(b);
                    });
}

bool IsStoredName(std::string_view name) {
  for (const std::string& suffix : StoredSuffixes()) {
    if (EndsWithIgnoringCase(name, suffix)) return true;
  }
  return false;
}

// Shares kInflateBudget between the workers.
ByteBudget inflate_budget;

class BudgetShare {
 public:
  explicit BudgetShare(uint64_t bytes) : bytes_(bytes) { inflate_budget.Take(bytes_, kInflateBudget); }
  ~BudgetShare() { inflate_budget.Give(bytes_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  uint64_t bytes_;
};

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Descriptor(Descriptor&& other) noexcept : descriptor_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

// One file that a fresh add would put in the package, open for reading.
struct PresentFile {
  std::string name;  // the entry name: the bare file name
  std::string path;
  Descriptor descriptor{-1};
  struct stat status {};
};

// The files of the package that exist, as the add would find them: the
// record's list, the companions as the scan named them, as `files` holds them
// open (a copy of each descriptor is kept). Returns false when the add would
// leave the record out or report a file (the media file is gone; a file
// exists but cannot be opened, is no regular file or leads outside the media
// folder): such a package is left to the add, never taken from the old
// container.
bool FindPresentFiles(const ScanRecord& record, const PackageFiles& files, std::vector<PresentFile>& present) {
  std::vector<std::string> paths = PackageFileList(record);
  for (size_t i = 0; i < paths.size(); ++i) {
    const FileBelow& file = files.files[i];
    if (file.descriptor < 0) {
      if ((file.error == ENOENT || file.error == ENOTDIR) && !present.empty()) continue;
      return false;
    }
#ifdef F_DUPFD_CLOEXEC
    Descriptor descriptor(fcntl(file.descriptor, F_DUPFD_CLOEXEC, 0));
#else
    Descriptor descriptor(dup(file.descriptor));
#endif
    struct stat status {};
    if (descriptor.get() < 0 || fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    present.push_back({BareName(paths[i]), std::move(paths[i]), std::move(descriptor), status});
  }
  return true;
}

// A time of a file's status in nanoseconds since 1970; to the second on
// Windows, whose C runtime keeps no finer time.
template <typename Status>
int64_t StatusNanoseconds(const Status& status, bool change) {
#ifdef _WIN32
  return static_cast<int64_t>(change ? status.st_ctime : status.st_mtime) * 1000000000;
#else
  const timespec& time = change ? status.st_ctim : status.st_mtim;
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
#endif
}

// The key under which ReuseMemory remembers that the package of
// `relative_path`, `size` bytes of CRC-32 `crc`, holds the bytes of `present`
// as they are; nothing when a file changed too lately to be told apart from
// a change to come.
std::optional<ReuseMemory::Key> MemoryKey(const ReuseMemory& memory, std::string_view relative_path,
                                          const std::vector<PresentFile>& present, uint32_t crc, uint64_t size) {
  Sha256 digest;
  const auto feed = [&digest](uint64_t value) { digest.Update(&value, sizeof value); };
  feed(relative_path.size());
  digest.Update(relative_path.data(), relative_path.size());
  feed(crc);
  feed(size);
  for (const PresentFile& file : present) {
    const int64_t modified = StatusNanoseconds(file.status, false);
    const int64_t changed = StatusNanoseconds(file.status, true);
    if (modified >= memory.racy_limit_ns() || changed >= memory.racy_limit_ns()) return std::nullopt;
    feed(static_cast<uint64_t>(file.status.st_dev));
    feed(static_cast<uint64_t>(file.status.st_ino));
    feed(static_cast<uint64_t>(file.status.st_size));
    feed(static_cast<uint64_t>(modified));
    feed(static_cast<uint64_t>(changed));
    feed(static_cast<uint64_t>(file.status.st_mode));
  }
  const Sha256Digest whole = digest.Finish();
  ReuseMemory::Key key;
  std::copy_n(whole.begin(), key.size(), key.begin());
  return key;
}

// Reads a file from its start and tells whether bytes handed to it, in
// order, are the file's next ones.
class FileComparer {
 public:
  FileComparer(const PresentFile& file, ReuseScratch& scratch)
      : file_(file), size_(static_cast<uint64_t>(file.status.st_size)), block_(scratch.FileBlock()) {}

  // False at the first byte that differs, past the file's size, or when the
  // file cannot be read.
  bool Next(const uint8_t* bytes, size_t size) {
    while (size > 0) {
      if (buffered_ == used_ && !Fill()) return false;
      const size_t part = std::min(size, buffered_ - used_);
      if (std::memcmp(block_ + used_, bytes, part) != 0) return false;
      used_ += part;
      bytes += part;
      size -= part;
    }
    return true;
  }

  // Whether every byte of the file was compared, and it kept its size and
  // modification time meanwhile (the add would report a file that changed
  // while it was read).
  bool AtEnd() const {
    struct stat now {};
    return used_ == buffered_ && position_ == size_ && fstat(file_.descriptor.get(), &now) == 0 &&
           now.st_size == file_.status.st_size && stravo::SameModificationTime(now, file_.status);
  }

 private:
  bool Fill() {
    const auto wanted = static_cast<size_t>(std::min<uint64_t>(ReuseScratch::kFileBlockSize, size_ - position_));
    if (wanted == 0) return false;
    size_t got = 0;
    while (got < wanted) {
      const ssize_t count = pread(file_.descriptor.get(), block_ + got, wanted - got, static_cast<off_t>(position_ + got));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      got += static_cast<size_t>(count);
    }
    position_ += got;
    buffered_ = got;
    used_ = 0;
    return true;
  }

  const PresentFile& file_;
  const uint64_t size_;
  uint8_t* const block_;
  size_t buffered_ = 0;
  size_t used_ = 0;
  uint64_t position_ = 0;
};

// One entry of the old package, as its central directory and local header
// agree on it.
struct OldEntry {
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t data_position = 0;  // in the package
};

// Reads from the old package; throws Failure("Stream read error") past its end.
using PackageBytes = ByteSource;

// The CRC-32 of `size` bytes of the package from `position` on, read in
// pieces.
uint32_t RangeCrc(const PackageBytes& package, uint64_t position, uint64_t size) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 1), kChunk)));
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    package.ReadAt(position + done, buffer.data(), count);
    crc = libdeflate_crc32(crc, buffer.data(), count);
    done += count;
  }
  return crc;
}

// Checks the data of one entry: inflated (or as stored) it is the file's
// bytes, all of them.
bool DataMatches(const PackageBytes& package, const OldEntry& entry, const PresentFile& file,
                 ReuseScratch& scratch) {
  FileComparer comparer(file, scratch);
  if (entry.method == kMethodStored) {
    if (const uint8_t* data = package.Data(entry.data_position, static_cast<size_t>(entry.size))) {
      return comparer.Next(data, static_cast<size_t>(entry.size)) && comparer.AtEnd();
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(entry.size, 1), kChunk)));
    for (uint64_t done = 0; done < entry.size;) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(buffer.size(), entry.size - done));
      package.ReadAt(entry.data_position + done, buffer.data(), count);
      if (!comparer.Next(buffer.data(), count)) return false;
      done += count;
    }
    return comparer.AtEnd();
  }
  const uint64_t whole = entry.compressed_size + entry.size;
  if (whole <= kInflateBudget) {
    const auto compressed_size = static_cast<size_t>(entry.compressed_size);
    // A package read whole is inflated where it lies, and an entry that fits
    // the thread's own block takes no memory beyond it: only the others draw
    // on the budget, so that the many small ones never wait on each other.
    const uint8_t* deflated = package.Data(entry.data_position, compressed_size);
    std::optional<BudgetShare> share;
    if (deflated == nullptr || entry.size > kWholePackageLimit) share.emplace(whole);
    std::unique_ptr<uint8_t[]> deflated_copy;
    if (deflated == nullptr) {
      deflated_copy = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(compressed_size, 1));
      package.ReadAt(entry.data_position, deflated_copy.get(), compressed_size);
      deflated = deflated_copy.get();
    }
    std::unique_ptr<uint8_t[]> inflated_block;
    uint8_t* inflated = scratch.Inflated(static_cast<size_t>(std::max<uint64_t>(entry.size, 1)), inflated_block);
    libdeflate_decompressor* decompressor = scratch.Decompressor();
    if (decompressor == nullptr) return false;
    size_t in_used = 0;
    size_t out_size = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor, deflated, compressed_size, inflated, static_cast<size_t>(entry.size), &in_used, &out_size);
    return result == LIBDEFLATE_SUCCESS && in_used == compressed_size && out_size == entry.size &&
           comparer.Next(inflated, out_size) && comparer.AtEnd();
  }
  // Large entries: zlib in pieces.
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  std::vector<uint8_t> in(kChunk);
  std::vector<uint8_t> out(kChunk);
  uint64_t read = 0;
  uint64_t produced = 0;
  bool same = true;
  int status = Z_OK;
  while (status == Z_OK && same) {
    if (stream.avail_in == 0 && read < entry.compressed_size) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(in.size(), entry.compressed_size - read));
      try {
        package.ReadAt(entry.data_position + read, in.data(), count);
      } catch (...) {
        inflateEnd(&stream);
        throw;
      }
      read += count;
      stream.next_in = in.data();
      stream.avail_in = static_cast<uInt>(count);
    }
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    status = inflate(&stream, Z_NO_FLUSH);
    const size_t got = out.size() - stream.avail_out;
    produced += got;
    same = produced <= entry.size && comparer.Next(out.data(), got);
    if (status == Z_BUF_ERROR && stream.avail_in == 0 && read >= entry.compressed_size) break;
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  const bool ended = status == Z_STREAM_END && stream.avail_in == 0 && read == entry.compressed_size;
  inflateEnd(&stream);
  return same && ended && produced == entry.size && comparer.AtEnd();
}

// Whether the old package, `package` of `package_size` bytes, is what a fresh
// add of `present` would write. Checks the end record, every central
// directory entry against its local header and against the file, the order
// and contiguity of everything, and, with `compare_data`, every entry's data
// against the file's bytes.
bool PackageMatches(const PackageBytes& package, uint64_t package_size, const std::vector<PresentFile>& present,
                    ReuseScratch& scratch, bool compare_data) {
  if (package_size < kEndSize) return false;
  uint8_t end[kEndSize];
  package.ReadAt(package_size - kEndSize, end, kEndSize);
  const uint16_t count = Get16(end + 10);
  const uint32_t directory_size = Get32(end + 12);
  const uint32_t directory_position = Get32(end + 16);
  if (Get32(end) != kEndSignature || Get16(end + 4) != 0 || Get16(end + 6) != 0 ||
      Get16(end + 8) != count || count != present.size() || Get16(end + 20) != 0 ||
      static_cast<uint64_t>(directory_position) + directory_size != package_size - kEndSize) {
    return false;
  }
  std::vector<uint8_t> directory(directory_size);
  package.ReadAt(directory_position, directory.data(), directory.size());

  std::vector<OldEntry> entries;
  size_t at = 0;           // in the central directory
  uint64_t expected = 0;   // where the next local header must begin
  for (const PresentFile& file : present) {
    if (directory.size() - at < kCentralRecordSize) return false;
    const uint8_t* header = directory.data() + at;
    const uint16_t flags = Get16(header + 8);
    const uint16_t method = Get16(header + 10);
    const uint16_t name_length = Get16(header + 28);
    if (Get32(header) != kCentralRecordSignature || header[4] != stravo::kEntryMadeByVersion ||
        header[5] != stravo::kEntryHostSystem ||
        Get16(header + 30) != 0 || Get16(header + 32) != 0 || Get16(header + 34) != 0 ||
        Get16(header + 36) != 0 || directory.size() - at - kCentralRecordSize < name_length) {
      return false;
    }
    const std::string_view name(reinterpret_cast<const char*>(header + kCentralRecordSize), name_length);
    const bool stored = IsStoredName(file.name);
    const uint16_t want_method = stored ? kMethodStored : kMethodDeflated;
    const uint16_t want_flags = stored ? 0 : kFlagMaximumCompression;
    const stravo::DosDateTime when = stravo::EntryDosDateTime(file.status.st_mtime);
    const uint32_t attributes = stravo::EntryAttributes(static_cast<uint32_t>(file.status.st_mode));
    OldEntry entry;
    entry.method = method;
    entry.crc = Get32(header + 16);
    entry.compressed_size = Get32(header + 20);
    entry.size = Get32(header + 24);
    if (name != file.name || method != want_method || (flags & ~kFlagUtf8) != want_flags ||
        Get16(header + 6) != (stored ? kVersionStored : kVersionDeflated) ||
        Get16(header + 12) != when.time || Get16(header + 14) != when.date ||
        entry.size != static_cast<uint64_t>(file.status.st_size) || Get32(header + 38) != attributes ||
        Get32(header + 42) != expected || (stored && entry.compressed_size != entry.size)) {
      return false;
    }
    // The local header repeats what the central directory says.
    uint8_t local[kLocalHeaderSize];
    if (package_size - expected < kLocalHeaderSize + name_length) return false;
    package.ReadAt(expected, local, kLocalHeaderSize);
    std::string local_name(name_length, '\0');
    package.ReadAt(expected + kLocalHeaderSize, local_name.data(), name_length);
    if (Get32(local) != kLocalHeaderSignature || std::memcmp(local + 4, header + 6, 22) != 0 ||
        Get16(local + 26) != name_length || Get16(local + 28) != 0 || local_name != name ||
        (flags & (kFlagEncrypted | kFlagDataDescriptor)) != 0) {
      return false;
    }
    entry.data_position = expected + kLocalHeaderSize + name_length;
    expected = entry.data_position + entry.compressed_size;
    if (expected > directory_position) return false;
    entries.push_back(entry);
    at += kCentralRecordSize + name_length;
  }
  if (at != directory.size() || expected != directory_position) return false;

  for (size_t i = 0; compare_data && i < entries.size(); ++i) {
    if (!DataMatches(package, entries[i], present[i], scratch)) return false;
  }
  return true;
}

// Room for `size` bytes in `block` (made at first use) when it fits there,
// otherwise in a fresh block.
uint8_t* ScratchBlock(std::unique_ptr<uint8_t[]>& block, size_t size, std::unique_ptr<uint8_t[]>& fresh) {
  if (size > kWholePackageLimit) {
    fresh = std::make_unique_for_overwrite<uint8_t[]>(size);
    return fresh.get();
  }
  if (!block) block = std::make_unique_for_overwrite<uint8_t[]>(kWholePackageLimit);
  return block.get();
}

// Whether the container is laid out as its label says: written by this
// packer, the data area where the label has it begin, the file's length, and
// packages that follow each other in the file.
bool LayoutFitsLabel(const ContainerReader& reader, const ContentLabel& label) {
  const ContainerRecords& records = reader.records();
  const uint64_t start = 12 + static_cast<uint64_t>(reader.manifest_length());
  if (label.packer != PackerIdentity() || label.size != reader.file_size() || label.start != start) return false;
  uint64_t previous_end = start;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records.Position(i) < previous_end) return false;
    previous_end = records.Position(i) + static_cast<uint64_t>(records.Size(i));
  }
  return true;
}

// Reads the data area once: whether it has the digest the label names, and
// the CRC-32 of each package as it is now, into `crcs`. False as well when it
// cannot be read or `quit` comes true meanwhile.
bool DataAreaHasDigest(const ContainerReader& reader, const ContentLabel& label, std::vector<uint32_t>& crcs,
                       const std::function<bool()>& quit) {
  const uint64_t file_size = reader.file_size();
  const ContainerRecords& records = reader.records();
  crcs.assign(records.size(), 0);
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kWholePackageLimit);
  Sha256 digest;
  size_t next = 0;  // the first package not read to its end
  try {
    for (uint64_t at = label.start; at < file_size;) {
      if (quit()) return false;
      const auto count = static_cast<size_t>(std::min<uint64_t>(kWholePackageLimit, file_size - at));
      reader.bytes().ReadAt(at, buffer.get(), count);
      digest.Update(buffer.get(), count);
      const uint64_t end = at + count;
      for (; next < records.size() && records.Position(next) < end; ++next) {
        const uint64_t package_end = records.Position(next) + static_cast<uint64_t>(records.Size(next));
        const uint64_t from = std::max(records.Position(next), at);
        const uint64_t to = std::min(package_end, end);
        if (from < to) crcs[next] = libdeflate_crc32(crcs[next], buffer.get() + (from - at), to - from);
        if (package_end > end) break;
      }
      at = end;
    }
  } catch (const Failure&) {
    return false;
  }
  return digest.Finish() == label.digest;
}

}  // namespace

std::string PackerIdentity() {
  return "kestrix-" KESTRIX_VERSION "/libdeflate-" LIBDEFLATE_VERSION_STRING "/zlib-" ZLIB_VERSION "/deflate-" +
         std::to_string(kDeflateRevision);
}

ReuseScratch::ReuseScratch(bool confine) : files_(confine) {}

ReuseScratch::~ReuseScratch() {
  if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
}

uint8_t* ReuseScratch::Package(size_t size, std::unique_ptr<uint8_t[]>& fresh) {
  return ScratchBlock(package_, size, fresh);
}

uint8_t* ReuseScratch::Inflated(size_t size, std::unique_ptr<uint8_t[]>& fresh) {
  return ScratchBlock(inflated_, size, fresh);
}

uint8_t* ReuseScratch::FileBlock() {
  if (!file_block_) file_block_ = std::make_unique_for_overwrite<uint8_t[]>(kFileBlockSize);
  return file_block_.get();
}

libdeflate_decompressor* ReuseScratch::Decompressor() {
  if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
  return decompressor_;
}

OldContainer::OldContainer(ContainerReader reader, ContentLabel label, const std::atomic<bool>* stop)
    : reader_(std::move(reader)), identity_(reader_.bytes().Identity()), label_(std::move(label)), stop_(stop) {
  const ContainerRecords& records = reader_.records();
  by_path_.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) by_path_[i] = static_cast<uint32_t>(i);
  std::sort(by_path_.begin(), by_path_.end(), [&records](uint32_t a, uint32_t b) {
    return records.RelativePath(a) < records.RelativePath(b);
  });
  uint64_t total = 0;
  for (size_t i = 0; i < records.size(); ++i) total += static_cast<uint64_t>(std::max(records.Size(i), 0));
  if (!records.empty()) mean_size_ = static_cast<uint32_t>(total / records.size());
  uint64_t next = label_.start;
  plain_ = true;
  for (size_t i = 0; plain_ && i < records.size(); ++i) {
    plain_ = records.Position(i) == next && records.Size(i) >= 0;
    next += (static_cast<uint64_t>(std::max(records.Size(i), 0)) + 3) / 4 * 4;
  }
  plain_ = plain_ && next == label_.size;
}

std::optional<uint64_t> OldContainer::PlainPosition(uint32_t old_index) const {
  if (!plain_ || old_index >= reader_.records().size()) return std::nullopt;
  return reader_.records().Position(old_index) - label_.start;
}

bool OldContainer::FeedDataArea(uint64_t size, Sha256& digest) const {
  if (size > data_area_size()) return false;
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kWholePackageLimit);
  try {
    for (uint64_t done = 0; done < size;) {
      const auto count = static_cast<size_t>(std::min<uint64_t>(kWholePackageLimit, size - done));
      reader_.bytes().ReadAt(label_.start + done, buffer.get(), count);
      digest.Update(buffer.get(), count);
      done += count;
    }
  } catch (const Failure&) {
    return false;
  }
  return true;
}

OldContainer::~OldContainer() {
  quit_ = true;
  if (checker_.joinable()) checker_.join();
}

void ReuseMemory::BeginPack(std::chrono::system_clock::time_point now) {
  racy_limit_ns_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - racy_window_).time_since_epoch()).count();
  const std::lock_guard lock(mutex_);
  seen_.clear();
}

void ReuseMemory::EndPack(bool succeeded) {
  const std::lock_guard lock(mutex_);
  if (succeeded) {
    std::sort(seen_.begin(), seen_.end());
    known_ = std::move(seen_);
  }
  seen_.clear();
  seen_.shrink_to_fit();
}

bool ReuseMemory::Knows(const Key& key) const { return std::binary_search(known_.begin(), known_.end(), key); }

void ReuseMemory::Remember(const Key& key) {
  const std::lock_guard lock(mutex_);
  seen_.push_back(key);
}

struct BuiltPackageStamps::Files {
  std::vector<PresentFile> present;
};

BuiltPackageStamps::BuiltPackageStamps(std::unique_ptr<Files> files) : files_(std::move(files)) {}
BuiltPackageStamps::~BuiltPackageStamps() = default;
BuiltPackageStamps::BuiltPackageStamps(BuiltPackageStamps&&) noexcept = default;
BuiltPackageStamps& BuiltPackageStamps::operator=(BuiltPackageStamps&&) noexcept = default;

std::optional<BuiltPackageStamps> BuiltPackageStamps::Take(const ScanRecord& record, const PackageFiles& opened) {
  auto files = std::make_unique<Files>();
  if (!FindPresentFiles(record, opened, files->present)) return std::nullopt;
  return BuiltPackageStamps(std::move(files));
}

void BuiltPackageStamps::Remember(ReuseMemory& memory, const ScanRecord& record, std::string_view bytes) const {
  // The files must still be those opened before the add: a file that
  // changed meanwhile may be in the package as it was or as it is now.
  for (const PresentFile& file : files_->present) {
    struct stat now {};
    if (fstat(file.descriptor.get(), &now) != 0 || now.st_size != file.status.st_size ||
        StatusNanoseconds(now, false) != StatusNanoseconds(file.status, false) ||
        StatusNanoseconds(now, true) != StatusNanoseconds(file.status, true)) {
      return;
    }
  }
  const uint32_t crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  if (const std::optional<ReuseMemory::Key> key =
          MemoryKey(memory, record.relative_path, files_->present, crc, bytes.size())) {
    memory.Remember(*key);
  }
}

std::unique_ptr<OldContainer> OldContainer::Open(const std::string& path, const std::atomic<bool>* stop) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  std::optional<ContentLabel> label = GetContentLabel(path);
  if (!label) return nullptr;
  try {
    ContainerReader reader = ContainerReader::OpenFile(path);
    if (!LayoutFitsLabel(reader, *label)) return nullptr;
    std::unique_ptr<OldContainer> container(new OldContainer(std::move(reader), std::move(*label), stop));
    // The data area is read and hashed while the run scans the media and
    // workers check packages; without a thread, here and now.
    try {
      container->checker_ = std::thread([checked = container.get()] { checked->CheckLabel(); });
    } catch (const std::system_error&) {
      container->CheckLabel();
    }
    return container;
  } catch (const Failure&) {
    return nullptr;
  }
}

void OldContainer::CheckLabel() {
  bool holds = false;
  try {
    holds = DataAreaHasDigest(reader_, label_, labelled_crcs_,
                              [this] { return quit_.load() || (stop_ != nullptr && stop_->load()); });
  } catch (...) {
    // No memory for the check: nothing is taken over.
    holds = false;
  }
  {
    std::lock_guard lock(mutex_);
    checked_ = true;
    holds_ = holds;
  }
  checked_flag_ = true;
  settled_.notify_all();
}

bool OldContainer::LabelHolds() const {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] { return checked_; });
  return holds_;
}

bool OldContainer::LabelChecked() const { return checked_flag_.load(); }

bool OldContainer::Confirm(const ReuseCandidate& candidate) const {
  // Bytes that changed since the data area was found to agree with the
  // label are no longer known to be this packer's.
  return LabelHolds() && candidate.package.crc == labelled_crcs_[candidate.package.old_index];
}

std::optional<size_t> OldContainer::Find(const std::string& relative_path) const {
  const ContainerRecords& records = reader_.records();
  const auto found = std::lower_bound(by_path_.begin(), by_path_.end(), std::string_view(relative_path),
                                      [&records](uint32_t index, std::string_view path) {
                                        return records.RelativePath(index) < path;
                                      });
  if (found == by_path_.end() || records.RelativePath(*found) != relative_path) return std::nullopt;
  return *found;
}

uint32_t OldContainer::LikelyPackageSize(const std::string& relative_path) const {
  if (const std::optional<size_t> old = Find(relative_path)) {
    return static_cast<uint32_t>(std::max(reader_.records().Size(*old), 0));
  }
  return mean_size_;
}

std::optional<uint32_t> OldContainer::Reuse(const ScanRecord& record, std::optional<OldPackage>& old_package,
                                            ReuseScratch& scratch) const {
  old_package.reset();
  const std::optional<ReuseCandidate> candidate = Check(record, scratch);
  if (!candidate || !Confirm(*candidate)) return std::nullopt;
  old_package = candidate->package;
  return candidate->size;
}

std::optional<ReuseCandidate> OldContainer::Check(const ScanRecord& record, ReuseScratch& scratch) const {
  const std::optional<size_t> old = Find(record.relative_path);
  if (!old || reader_.records().Size(*old) < static_cast<int32_t>(kEndSize)) return std::nullopt;
  std::vector<PresentFile> present;
  if (!FindPresentFiles(record, scratch.Files().Open(record), present)) return std::nullopt;
  const size_t index = *old;
  const auto size = static_cast<uint64_t>(reader_.records().Size(index));
  // Once the label is settled, a package it does not hold for is not
  // compared at all.
  const auto refused = [this, index, size](uint32_t crc) {
    return LabelChecked() && !Confirm({{static_cast<uint32_t>(index), crc}, static_cast<uint32_t>(size)});
  };
  try {
    PackageStream stream = reader_.OpenPackage(index);
    uint32_t crc = 0;
    std::optional<ReuseMemory::Key> key;
    bool known = false;
    const auto remembered = [&](uint32_t checked_crc) {
      if (memory_ != nullptr) key = MemoryKey(*memory_, record.relative_path, present, checked_crc, size);
      known = key && memory_->Knows(*key);
    };
    if (size <= kWholePackageLimit) {
      std::unique_ptr<uint8_t[]> unused;
      uint8_t* whole = scratch.Package(static_cast<size_t>(size), unused);
      stream.ReadAt(0, whole, static_cast<size_t>(size));
      const MemoryByteSource bytes(whole, static_cast<size_t>(size));
      crc = libdeflate_crc32(0, whole, static_cast<size_t>(size));
      remembered(crc);
      if (refused(crc) || !PackageMatches(bytes, size, present, scratch, !known)) return std::nullopt;
      // The bytes stay where they are; the container stage copies them.
    } else {
      // Too large to check in memory: the CRC-32 is taken first, so that bytes
      // that change during the check differ from it when they are copied.
      crc = RangeCrc(stream, 0, size);
      remembered(crc);
      if (refused(crc) || !PackageMatches(stream, size, present, scratch, !known)) return std::nullopt;
    }
    if (key) memory_->Remember(*key);
    return ReuseCandidate{{static_cast<uint32_t>(index), crc}, static_cast<uint32_t>(size)};
  } catch (const Failure&) {
    // The old container could not be read there: the package is built afresh.
    return std::nullopt;
  }
}

void OldContainer::CopyPackage(const OldPackage& package, uint32_t size, ReuseScratch& scratch,
                               const std::function<void(const char*, size_t)>& write) const {
  const PackageStream stream = reader_.OpenPackage(package.old_index);
  std::unique_ptr<uint8_t[]> fresh;
  uint8_t* block = scratch.Package(std::min<size_t>(size, kWholePackageLimit), fresh);
  // A large package is handed on in pieces before its last bytes are
  // checked: a difference then fails the run, and the container, never
  // committed, is thrown away with what it got.
  uint32_t crc = 0;
  for (uint32_t done = 0; done < size;) {
    const auto count = std::min<size_t>(size - done, kWholePackageLimit);
    stream.ReadAt(done, block, count);
    crc = libdeflate_crc32(crc, block, count);
    if (size <= kWholePackageLimit && crc != package.crc) break;
    write(reinterpret_cast<const char*>(block), count);
    done += static_cast<uint32_t>(count);
  }
  // Something else wrote to the old container since its package was checked.
  if (crc != package.crc) {
    throw Failure("The package of " + ShownPath(reader_.records().RelativePath(package.old_index)) +
                  " in the old container changed during the run");
  }
}

}  // namespace kestrix
