#pragma once
// UTC time and its RFC 3339 text forms.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::util {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

enum class TimeStyle {
  offset_auto,  // "+00:00", fraction with 0, 3, 6 or 9 digits, the fewest that are exact (the database)
  z_auto,       // "Z", fraction with 0, 3, 6 or 9 digits, the fewest that are exact (API JSON)
  z_millis,     // "Z", exactly 3 fraction digits (broker heartbeats)
  z_micros,     // "Z", exactly 6 fraction digits (log lines)
};

std::string format_rfc3339(UtcTime t, TimeStyle style);

// The z_auto form for people: "2025-03-01 18:04:11 UTC", "2025-03-01 18:04:11.250 UTC".
std::string format_utc_for_people(UtcTime t);

// The whole seconds for a table, without a zone: "2025-03-01 18:04:11" (the
// fraction is dropped, never rounded up).
std::string format_utc_seconds(UtcTime t);

// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t', 'z' accepted).
Result<UtcTime> parse_rfc3339(std::string_view text);

// The usual SQLite date-time texts: date and time separated by "T" or a space,
// minutes with or without seconds and fraction, optionally "Z" or a numeric
// offset; no offset means UTC.
Result<UtcTime> parse_sqlite_datetime(std::string_view text);

// Unix seconds and Julian day numbers, as SQLite stores them in numeric columns.
// A value outside the range of UtcTime (about 1678 to 2262) is an error; a
// Julian day is read to the millisecond, as SQLite keeps it.
Result<UtcTime> from_unix_seconds(std::int64_t seconds);
Result<UtcTime> from_julian_day(double day);

}  // namespace relay::util
