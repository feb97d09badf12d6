// SPDX-License-Identifier: MIT
// Stamping the date and time of every entry of a written zip archive into its local header
// and its central directory record, in memory or in the file.
#include "archive/compression_module/zip_entry_times.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "archive/compression_module/zip_records.hpp"

namespace kestrix::stravo {

namespace {

// Finds an archive's central directory from the end record, walks its records in order and, for
// each entry with a listed name, overwrites four bytes of time and date in the local header and in
// the central record. The walk reaches the bytes only through ArchiveBytes, so it is the same for
// an archive in a string and one in a file. Nothing is inserted or resized, so offsets stay valid.
// Entries are written as the walk goes: a false result can leave earlier ones already stamped.
constexpr size_t kLongestComment = 0xFFFF;
// Where the time and the date (two bytes each, in this order) lie in a local
// header and in a central directory record.
constexpr size_t kLocalTimeOffset = 10;
constexpr size_t kCentralTimeOffset = 12;
constexpr uint16_t kZip64ExtraField = 0x0001;


struct CentralDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;
};

// Finds the central directory through the end record (and its zip64 form
// where the end record points there).
bool FindCentralDirectory(ArchiveBytes& archive, CentralDirectory& directory) {
  const uint64_t size = archive.Size();
  if (size < kEndSize) return false;
  // The end record may be followed by a comment of up to 65535 bytes, so searching this much of
  // the tail is enough.
  const uint64_t tail_size = std::min<uint64_t>(size, kEndSize + kLongestComment);
  std::vector<uint8_t> tail(static_cast<size_t>(tail_size));
  const uint64_t tail_start = size - tail_size;
  if (!archive.Read(tail_start, tail.data(), tail.size())) return false;
  size_t end = tail.size() - kEndSize;
  // Searches backwards. The signature may also occur inside the comment, so the stated comment
  // length must reach exactly to the archive's end: with 100 bytes and a 5-byte comment, the match
  // is at 73, as 73 + 22 + 5 = 100.
  for (;; --end) {
    if (Get32(&tail[end]) == kEndSignature && end + kEndSize + Get16(&tail[end + 20]) == tail.size()) break;
    // Tested before the decrement, since the unsigned index would wrap below 0.
    if (end == 0) return false;
  }
  const uint8_t* record = &tail[end];
  directory = {Get32(record + 16), Get32(record + 12), Get16(record + 10)};
  // A field with all bits set means that the real value is in the zip64 end record; one such field
  // is enough to take all three from there.
  if (directory.offset != 0xFFFFFFFF && directory.size != 0xFFFFFFFF && directory.count != 0xFFFF) return true;
  // The zip64 locator lies directly before the end record and holds the position of the zip64 end
  // record.
  const uint64_t end_position = tail_start + end;
  if (end_position < kZip64LocatorSize) return false;
  uint8_t locator[kZip64LocatorSize];
  if (!archive.Read(end_position - kZip64LocatorSize, locator, sizeof locator) ||
      Get32(locator) != kZip64LocatorSignature) {
    return false;
  }
  uint8_t zip64_end[kZip64EndSize];
  if (!archive.Read(Get64(locator + 8), zip64_end, sizeof zip64_end) || Get32(zip64_end) != kZip64EndSignature) {
    return false;
  }
  directory = {Get64(zip64_end + 48), Get64(zip64_end + 40), Get64(zip64_end + 32)};
  return true;
}

// The offset of an entry's local header, from its central directory record
// (`record`, `available` bytes from it on, the extra fields included).
bool LocalHeaderOffset(const uint8_t* record, size_t available, uint64_t& offset) {
  offset = Get32(record + 42);
  if (offset != 0xFFFFFFFF) return true;
  const size_t name_length = Get16(record + 28);
  const size_t extra_length = Get16(record + 30);
  if (kCentralRecordSize + name_length + extra_length > available) return false;
  const uint8_t* extra = record + kCentralRecordSize + name_length;
  for (size_t at = 0; at + 4 <= extra_length;) {
    const uint16_t id = Get16(extra + at);
    const size_t length = Get16(extra + at + 2);
    if (at + 4 + length > extra_length) return false;
    if (id == kZip64ExtraField) {
      // The zip64 values that the record leaves out, in this order.
      size_t position = 0;
      // The zip64 field holds only values whose 32-bit form is all ones: uncompressed size,
      // compressed size, then offset. With both sizes present the offset starts at byte 16, with
      // neither at byte 0.
      if (Get32(record + 24) == 0xFFFFFFFF) position += 8;
      if (Get32(record + 20) == 0xFFFFFFFF) position += 8;
      if (position + 8 > length) return false;
      offset = Get64(extra + at + 4 + position);
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// On duplicate names in the list the first one wins. The pointer refers into `times`.
const DosDateTime* TimeOf(const std::vector<EntryTime>& times, std::string_view name) {
  for (const EntryTime& entry : times) {
    if (entry.name == name) return &entry.when;
  }
  return nullptr;
}

}  // namespace

bool ArchiveInMemory::Read(uint64_t offset, void* data, size_t size) {
  // Subtracting instead of adding offset and size keeps a huge offset from overflowing past the
  // check.
  if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
  std::memcpy(data, bytes_.data() + offset, size);
  return true;
}

bool ArchiveInMemory::Write(uint64_t offset, const void* data, size_t size) {
  if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
  std::memcpy(bytes_.data() + offset, data, size);
  return true;
}

bool StampEntryTimes(ArchiveBytes& archive, const std::vector<EntryTime>& times) {
  CentralDirectory directory;
  if (!FindCentralDirectory(archive, directory)) return false;
  // Checked before the buffer is allocated, so that its size is bounded by the archive's own.
  if (directory.size > archive.Size() || directory.offset > archive.Size() - directory.size) return false;
  std::vector<uint8_t> records(static_cast<size_t>(directory.size));
  if (!archive.Read(directory.offset, records.data(), records.size())) return false;
  size_t at = 0;
  for (uint64_t i = 0; i < directory.count; ++i) {
    // The subtraction cannot wrap: `at` advances only by a record size already found to fit.
    if (records.size() - at < kCentralRecordSize) return false;
    const uint8_t* record = &records[at];
    if (Get32(record) != kCentralRecordSignature) return false;
    const size_t name_length = Get16(record + 28);
    const size_t record_size = kCentralRecordSize + name_length + Get16(record + 30) + Get16(record + 32);
    if (records.size() - at < record_size) return false;
    const std::string_view name(reinterpret_cast<const char*>(record + kCentralRecordSize), name_length);
    if (const DosDateTime* when = TimeOf(times, name)) {
      // Zip fields are little-endian: a time of 0x6C20 is written as 20 6C.
      const uint8_t fields[4] = {static_cast<uint8_t>(when->time), static_cast<uint8_t>(when->time >> 8),
                                 static_cast<uint8_t>(when->date), static_cast<uint8_t>(when->date >> 8)};
      uint64_t local = 0;
      uint8_t header[kLocalHeaderSize];
      // The order matters: the local header's signature is confirmed before either write, so a
      // wrong offset changes nothing for this entry.
      if (!LocalHeaderOffset(record, records.size() - at, local) ||
          !archive.Read(local, header, sizeof header) || Get32(header) != kLocalHeaderSignature ||
          !archive.Write(local + kLocalTimeOffset, fields, sizeof fields) ||
          !archive.Write(directory.offset + at + kCentralTimeOffset, fields, sizeof fields)) {
        return false;
      }
    }
    at += record_size;
  }
  return true;
}

namespace {

class ArchiveFile : public ArchiveBytes {
 public:
  // Opening for both input and output without truncation requires an existing file and keeps its
  // contents. The size is taken once, which suffices because stamping only overwrites bytes within
  // it.
  explicit ArchiveFile(const char* path) : file_(path, std::ios::in | std::ios::out | std::ios::binary) {
    if (file_ && file_.seekg(0, std::ios::end)) size_ = static_cast<uint64_t>(std::streamoff(file_.tellg()));
  }
  bool IsOpen() const { return static_cast<bool>(file_); }
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* data, size_t size) override {
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    // A short read sets the stream's fail state, which is not cleared, so later accesses fail too.
    return static_cast<bool>(file_);
  }
  bool Write(uint64_t offset, const void* data, size_t size) override {
    file_.seekp(static_cast<std::streamoff>(offset));
    file_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(file_);
  }
  bool Close() {
    file_.close();
    // Closing flushes buffered writes, so a write error may first show here.
    return !file_.fail();
  }

 private:
  std::fstream file_;
  uint64_t size_ = 0;
};

}  // namespace

bool StampEntryTimesInFile(const char* path, const std::vector<EntryTime>& times) {
  ArchiveFile file(path);
  if (!file.IsOpen()) return false;
  const bool stamped = StampEntryTimes(file, times);
  // Close comes first so that it runs even when stamping failed.
  return file.Close() && stamped;
}

}  // namespace kestrix::stravo
