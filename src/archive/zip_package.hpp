// SPDX-License-Identifier: MIT
#pragma once

// Reading one package, a standard zip archive, through libzip. The archive's
// bytes come from a ByteSource (a package's window inside a container), so
// nothing is read outside it and nothing is copied to disk or memory whole.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_source.hpp"

typedef struct zip zip_t;

namespace kestrix {

struct ZipEntry {
  std::string name;  // the bytes of the name as stored, no conversion
  uint16_t method = 0;  // 0 stored, 8 deflated, ...
  bool encrypted = false;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  uint32_t crc = 0;
  // The modification date and time as the entry stores them, in the DOS
  // form (see entry_metadata.hpp); has_dos_time is false when the central
  // directory could not be read for them.
  bool has_dos_time = false;
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
  uint8_t host_system = 0;  // the system the attributes are for (3: Unix)
  uint32_t external_attributes = 0;
  // Where the entry's local header begins in the archive, from the central
  // directory; UINT64_MAX when it could not be read there.
  uint64_t header_offset = UINT64_MAX;
};

// The bytes of one entry unpacked whole.
struct EntryBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// Unpacks `entry` of the zip archive in `archive` (as ZipPackage lists it)
// whole into `out` with libdeflate, when the entry is stored or deflated and
// not encrypted; true only when its local header is where the central
// directory says and its bytes match its stated size and CRC. false in every
// other case, with `out` in any state: ZipPackage::ReadEntry then says what is
// wrong, or unpacks what this does not. Thread-safe.
bool UnpackWholeEntry(const uint8_t* archive, size_t archive_size, const ZipEntry& entry, EntryBytes& out);

// "store", "deflate", or "method <n>".
std::string CompressionMethodName(uint16_t method);

class ZipPackage {
 public:
  // Opens the archive in `bytes`, which must outlive this object, and checks
  // that its central directory agrees with every local header. Throws
  // Failure("not a zip archive: <libzip's reason>") or
  // Failure("the zip archive is damaged: <reason>"), for example "two of its
  // entries have the same name".
  explicit ZipPackage(const ByteSource& bytes);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Unpacks entry `index` and hands its bytes to `sink` in chunks of at most
  // 61440 bytes, in order. Throws Failure with the reason ("CRC error", "it
  // is encrypted", ...) when the entry cannot be unpacked or its bytes do not
  // match its size or CRC; `sink` may have had some of the bytes by then.
  // Whatever `sink` throws passes through. Not shared between threads.
  void ReadEntry(size_t index, const std::function<void(const char*, size_t)>& sink) const;


 private:
  zip_t* archive_ = nullptr;
  std::vector<ZipEntry> entries_;
};

}  // namespace kestrix
