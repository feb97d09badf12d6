// SPDX-License-Identifier: MIT
#pragma once

// The date and time fields of a zip entry (the MS-DOS format) and the one
// rule by which a moment becomes them. Header-only and free of the C
// library's time functions, so that the compression module, the re-pack's
// check and a reader of packages share it, and the fields never depend on the
// machine's time zone or its rules.
//
// The rule: the moment's calendar reading in UTC, its seconds rounded down to
// an even number. The fields hold the years 1980 to 2107; an earlier moment is
// stored as the first moment they can hold, 1980-01-01 00:00:00, and a later
// one as the last, 2107-12-31 23:59:58. Nothing wraps around.

#include <cstdint>

namespace kestrix::stravo {

struct DosDateTime {
  uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
  uint16_t time = 0;  // hour << 11 | minute << 5 | second / 2

  friend bool operator==(const DosDateTime&, const DosDateTime&) = default;
};

namespace dos_date_time_detail {

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar, and
// the way back (the civil-calendar algorithms of Howard Hinnant's "chrono-
// compatible low-level date algorithms").
constexpr int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct CivilDay {
  int64_t year;
  int64_t month;
  int64_t day;
};

constexpr CivilDay CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace dos_date_time_detail

// The first and the last moment (seconds since 1970-01-01 00:00:00 UTC) that
// the fields hold: 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
inline constexpr int64_t kEarliestDosMoment =
    dos_date_time_detail::DaysFromCivil(1980, 1, 1) * dos_date_time_detail::kSecondsPerDay;
inline constexpr int64_t kLatestDosMoment =
    dos_date_time_detail::DaysFromCivil(2107, 12, 31) * dos_date_time_detail::kSecondsPerDay + 86398;

// The date and time fields of the moment `unix_time` (seconds since
// 1970-01-01 00:00:00 UTC): its UTC reading, clamped to the years the fields
// hold, seconds rounded down to an even number.
constexpr DosDateTime DosDateTimeFromUnixTime(int64_t unix_time) {
  using namespace dos_date_time_detail;
  const int64_t moment = unix_time < kEarliestDosMoment ? kEarliestDosMoment
                         : unix_time > kLatestDosMoment ? kLatestDosMoment
                                                        : unix_time;
  const int64_t days = moment / kSecondsPerDay;
  const int64_t seconds = moment % kSecondsPerDay;
  const CivilDay day = CivilFromDays(days);
  return {static_cast<uint16_t>((day.year - 1980) << 9 | day.month << 5 | day.day),
          static_cast<uint16_t>((seconds / 3600) << 11 | (seconds / 60 % 60) << 5 | (seconds % 60) / 2)};
}

}  // namespace kestrix::stravo
