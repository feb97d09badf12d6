// SPDX-License-Identifier: MIT
#pragma once

// Writes the date and time fields of a zip archive's entries after libzip has
// written the archive. libzip turns an entry's time into these fields through
// the machine's local time zone, whose rules skip an hour in spring and which
// wraps years after 2107 around; the module sets the fields itself, by the
// rule of dos_date_time.hpp, in each entry's local header and its central
// directory record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/compression_module/dos_date_time.hpp"

namespace kestrix::stravo {

// The fields an entry of the name is to hold.
struct EntryTime {
  std::string name;  // as stored in the archive
  DosDateTime when;
};

// Random access to an archive's bytes.
class ArchiveBytes {
 public:
  virtual ~ArchiveBytes() = default;
  virtual uint64_t Size() const = 0;
  // Both return false when not all `size` bytes could be read or written.
  virtual bool Read(uint64_t offset, void* data, size_t size) = 0;
  virtual bool Write(uint64_t offset, const void* data, size_t size) = 0;
};

// An archive in memory.
class ArchiveInMemory : public ArchiveBytes {
 public:
  explicit ArchiveInMemory(std::string& bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool Read(uint64_t offset, void* data, size_t size) override;
  bool Write(uint64_t offset, const void* data, size_t size) override;

 private:
  std::string& bytes_;
};

// Sets the date and time fields of every entry whose name is in `times`.
// Entries of other names keep theirs. Returns false when the archive's
// directory cannot be read as such or a write fails.
bool StampEntryTimes(ArchiveBytes& archive, const std::vector<EntryTime>& times);

// The same for the archive file at `path`.
bool StampEntryTimesInFile(const char* path, const std::vector<EntryTime>& times);

}  // namespace kestrix::stravo
