#pragma once

// What a zip entry stores of its file besides the bytes: the date, the time
// and the attributes. The compression module writes them with these
// functions, and a re-pack compares an old package against them, so both
// agree on every byte. Header-only, as the module is a library of its own.
//
// The entries carry nothing of the host: the modification time, capped at
// SOURCE_DATE_EPOCH when that is set, is written as its UTC reading; the host
// system is MS-DOS, and the attributes are its archive bit and, when the
// owner cannot write the file, its read-only bit.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace kestrix::stravo {

// The host system an entry names: MS-DOS.
inline constexpr uint8_t kEntryHostSystem = 0;

// The external attributes of an entry for a file of mode `mode` (st_mode):
// the archive bit (0x20), and the read-only bit (0x01) when the owner cannot
// write the file; nothing of the host's owner, group or umask.
inline uint32_t DosAttributes(uint32_t mode) {
  constexpr uint32_t kReadOnly = 0x01;
  constexpr uint32_t kArchive = 0x20;
  return kArchive | ((mode & S_IWUSR) != 0 ? 0u : kReadOnly);
}

// SOURCE_DATE_EPOCH, the reproducible-builds convention: seconds since 1970
// in decimal, or nullopt when it is not set or not such a number.
inline std::optional<time_t> SourceDateEpoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || errno != 0 || value < 0 || text[0] < '0' || text[0] > '9') return std::nullopt;
  return static_cast<time_t>(value);
}

// The time to hand libzip for a file modified at `modified`: no later than
// SOURCE_DATE_EPOCH when it is set, and such that the entry holds its UTC
// reading. libzip writes the DOS date and time fields through the local time
// zone, so it is handed the moment whose local reading is the UTC one.
inline time_t EntryTime(time_t modified) {
  if (const auto epoch = SourceDateEpoch(); epoch && modified > *epoch) modified = *epoch;
  std::tm utc{};
  if (gmtime_r(&modified, &utc) == nullptr) return modified;
  utc.tm_isdst = -1;
  const time_t local = std::mktime(&utc);
  return local == static_cast<time_t>(-1) ? modified : local;
}

// The DOS date and time fields as libzip writes them for the moment
// `entry_time` (from EntryTime): its local reading, seconds in steps of two,
// years before 1980 as 1980; 1980-01-01 00:00 when it has no local reading.
struct DosDateTime {
  uint16_t date = 0;
  uint16_t time = 0;
};
inline DosDateTime DosDateTimeOf(time_t entry_time) {
  std::tm local{};
  if (localtime_r(&entry_time, &local) == nullptr) return {(1 << 5) + 1, 0};
  if (local.tm_year < 80) local.tm_year = 80;
  return {static_cast<uint16_t>(((local.tm_year + 1900 - 1980) << 9) + ((local.tm_mon + 1) << 5) + local.tm_mday),
          static_cast<uint16_t>((local.tm_hour << 11) + (local.tm_min << 5) + (local.tm_sec >> 1))};
}

// What an entry of a file modified at `modified` stores as date and time.
inline DosDateTime EntryDosDateTime(time_t modified) { return DosDateTimeOf(EntryTime(modified)); }

}  // namespace kestrix::stravo
