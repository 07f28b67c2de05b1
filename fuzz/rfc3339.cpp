// RFC 3339 and the database's date-time texts: an accepted text names a time
// that every written form gives back (exactly, or truncated for the fixed
// fraction forms); Unix seconds and Julian days from the input never overflow.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "check.hpp"
#include "util/time.hpp"

using namespace relay::util;

namespace {

// A fixed fraction form reads back as the time cut to `unit` nanoseconds;
// in the range's first instants that lies before the range and is refused.
void check_truncated(UtcTime t, TimeStyle style, std::int64_t unit) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t rest = ns % unit;
  if (rest < 0) rest += unit;
  const __int128 cut = static_cast<__int128>(ns) - rest;
  auto read = parse_rfc3339(format_rfc3339(t, style));
  if (cut < std::numeric_limits<std::int64_t>::min()) {
    FUZZ_CHECK(!read, "a fixed fraction form before the range was read");
    return;
  }
  FUZZ_CHECK(read && read->time_since_epoch().count() == static_cast<std::int64_t>(cut),
             "a fixed fraction form is not the time cut to its unit");
}

void check_forms(UtcTime t) {
  auto exact_z = parse_rfc3339(format_rfc3339(t, TimeStyle::z_auto));
  FUZZ_CHECK(exact_z && *exact_z == t, "the \"Z\" form does not read back as the same time");
  auto exact_offset = parse_rfc3339(format_rfc3339(t, TimeStyle::offset_auto));
  FUZZ_CHECK(exact_offset && *exact_offset == t, "the offset form does not read back as the same time");
  auto stored = parse_sqlite_datetime(format_rfc3339(t, TimeStyle::offset_auto));
  FUZZ_CHECK(stored && *stored == t, "the database form does not read back as the same time");
  check_truncated(t, TimeStyle::z_millis, 1'000'000);
  check_truncated(t, TimeStyle::z_micros, 1'000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  if (auto t = parse_rfc3339(text)) {
    check_forms(*t);
    // The database reader takes every RFC 3339 text, as the same time.
    auto same = parse_sqlite_datetime(text);
    FUZZ_CHECK(same && *same == *t, "the database reader reads an RFC 3339 text differently");
  } else {
    FUZZ_CHECK(!t.error().message().empty(), "a refusal without a reason");
  }
  if (auto t = parse_sqlite_datetime(text)) check_forms(*t);

  if (size >= 8) {
    std::int64_t seconds;
    std::memcpy(&seconds, data, 8);
    if (auto t = from_unix_seconds(seconds)) {
      FUZZ_CHECK(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() == seconds,
                 "Unix seconds give another time");
      check_forms(*t);
    }
    double day;
    std::memcpy(&day, data, 8);
    if (auto t = from_julian_day(day)) {
      FUZZ_CHECK(t->time_since_epoch().count() % 1'000'000 == 0, "a Julian day is kept finer than milliseconds");
      check_forms(*t);
    }
  }
  return 0;
}
