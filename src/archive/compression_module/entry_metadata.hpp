// SPDX-License-Identifier: MIT
#pragma once

// What a zip entry stores of its file besides the bytes: the date, the time
// and the attributes. The compression module writes them with these
// functions, and a re-pack compares an old package against them, so both
// agree on every byte. Header-only, as the module is a library of its own.
//
// The entries carry nothing of the host: the modification time, capped at
// SOURCE_DATE_EPOCH when that is set, is written as its UTC reading, clamped
// to the years a zip entry holds (see dos_date_time.hpp); the
// attributes are the system's home platform's archive bit and, when the owner
// cannot write the file, its read-only bit, with the same two states spelled
// as fixed Unix permissions (rw-r--r-- or r--r--r--) in the high half.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "archive/compression_module/dos_date_time.hpp"

namespace kestrix::stravo {

// The host system an entry names: Unix. Unzip programs read the names of
// entries made by MS-DOS in the DOS code page even when the entry is flagged
// UTF-8 (Info-ZIP's unzip turns "héros.png" into "h+�ros.png"), so the
// entries name Unix, whose names every unzip takes as they are, and carry the
// permissions in a form that does not depend on the machine.
inline constexpr uint8_t kEntryHostSystem = 3;

// The version of the zip specification that libzip names, beside the host, as
// the one that made each entry (6.3): the low byte of the central directory's
// "version made by". A re-pack takes an old package over only when it holds
// this value, as a fresh add would write it.
inline constexpr uint8_t kEntryMadeByVersion = 63;

// The external attributes of an entry for a file of mode `mode` (st_mode): a
// regular file rw-r--r--, or r--r--r-- when the owner cannot write it, in the
// high half; the archive bit (0x20) and the read-only bit (0x01) in the low
// one. Nothing of the host's owner, group or umask.
inline uint32_t EntryAttributes(uint32_t mode) {
  constexpr uint32_t kReadOnly = 0x01;
  constexpr uint32_t kArchive = 0x20;
  const bool writable = (mode & S_IWUSR) != 0;
  const uint32_t permissions = 0100000u | (writable ? 0644u : 0444u);
  return permissions << 16 | kArchive | (writable ? 0u : kReadOnly);
}

// Whether two readings of one file's status show the same modification
// time: to the nanosecond where the system keeps it, to the second on
// Windows, whose C runtime keeps no finer time.
template <typename Status>
bool SameModificationTime(const Status& a, const Status& b) {
#ifdef _WIN32
  return a.st_mtime == b.st_mtime;
#else
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
#endif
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

// The modification time an entry stores: no later than SOURCE_DATE_EPOCH
// when it is set.
inline time_t StoredModificationTime(time_t modified) {
  if (const auto epoch = SourceDateEpoch(); epoch && modified > *epoch) return *epoch;
  return modified;
}

// What an entry of a file modified at `modified` stores as date and time:
// the moment no later than SOURCE_DATE_EPOCH when it is set, by the rule of
// dos_date_time.hpp (UTC, clamped to 1980 to 2107).
inline DosDateTime EntryDosDateTime(time_t modified) {
  return DosDateTimeFromUnixTime(static_cast<int64_t>(StoredModificationTime(modified)));
}

// The moment that an entry's DOS date and time fields stand for, the inverse
// of EntryDosDateTime for the even seconds and the years it keeps: the fields are read as
// UTC, as the entries hold the UTC reading of their files' times. nullopt
// for fields that name no moment (a month 13, a 30 February, a minute 60).
inline std::optional<time_t> ModificationTimeOfDos(DosDateTime stored) {
  const int year = 1980 + (stored.date >> 9);
  const int month = (stored.date >> 5) & 15;
  const int day = stored.date & 31;
  const int hour = stored.time >> 11;
  const int minute = (stored.time >> 5) & 63;
  const int second = (stored.time & 31) * 2;
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  // Days since 1970-01-01 of the proleptic Gregorian calendar, counted from
  // March so that the leap day comes last.
  const int shifted_year = month <= 2 ? year - 1 : year;
  const int era = shifted_year / 400;
  const int year_of_era = shifted_year - era * 400;
  const int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const long long days = static_cast<long long>(era) * 146097 + day_of_era - 719468;
  return static_cast<time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

}  // namespace kestrix::stravo
