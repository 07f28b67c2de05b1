#include "util/time.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace relay::util {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Digits of the fraction of a second: the fewest of 0, 3, 6 or 9 that are exact.
int exact_fraction_digits(std::int64_t nanos) {
  if (nanos == 0) return 0;
  if (nanos % 1'000'000 == 0) return 3;
  if (nanos % 1'000 == 0) return 6;
  return 9;
}

// Seconds since the epoch plus nanoseconds as a UtcTime, when it fits.
Result<UtcTime> make_time(__int128 total_seconds, std::int64_t nanos) {
  const __int128 total = total_seconds * kNanosPerSecond + nanos;
  if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min())
    return fail("date-time is out of range");
  return UtcTime(nanoseconds(static_cast<std::int64_t>(total)));
}

// A cursor over date-time text; every reader advances only on success.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::optional<char> peek() const {
    if (at_end()) return std::nullopt;
    return text_[pos_];
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` decimal digits.
  std::optional<int> digits(int count) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  // One or more digits of a fraction of a second, as nanoseconds (digits past the ninth are dropped).
  std::optional<std::int64_t> fraction() {
    std::int64_t nanos = 0;
    int count = 0;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;  // local time minus UTC
};

Result<UtcTime> fields_to_time(const Fields& f) {
  using namespace std::chrono;
  const year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)},
                           day{static_cast<unsigned>(f.day)}};
  if (f.month < 1 || f.month > 12 || !ymd.ok()) return fail("day of month is out of range");
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return fail("time of day is out of range");
  // A leap second (":60") is read as the first second of the next minute.
  const __int128 total = static_cast<__int128>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                         f.hour * 3600 + f.minute * 60 + f.second - f.offset_minutes * 60;
  return make_time(total, f.nanos);
}

// "±HH:MM" after its sign has been read.
std::optional<int> read_offset(Reader& r, int sign) {
  auto hours = r.digits(2);
  if (!hours || !r.take(':')) return std::nullopt;
  auto minutes = r.digits(2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * (*hours * 60 + *minutes);
}

// "YYYY-MM-DD".
bool read_date(Reader& r, Fields& f) {
  auto y = r.digits(4);
  if (!y || !r.take('-')) return false;
  auto m = r.digits(2);
  if (!m || !r.take('-')) return false;
  auto d = r.digits(2);
  if (!d) return false;
  f.year = *y;
  f.month = *m;
  f.day = *d;
  return true;
}

Error invalid(std::string_view text, std::string_view reason) {
  return Error(fmt::format("Invalid date-time \"{}\": {}", text, reason));
}

// Reads the zone designator when one follows; false when what follows is not one.
bool read_zone(Reader& r, Fields& f, bool required) {
  if (r.take('Z') || r.take('z')) return true;
  int sign = 0;
  if (r.take('+'))
    sign = 1;
  else if (r.take('-'))
    sign = -1;
  else
    return !required;
  auto offset = read_offset(r, sign);
  if (!offset) return false;
  f.offset_minutes = *offset;
  return true;
}

// `t` to the second, and the nanoseconds past that second.
struct WholeSeconds {
  std::string text;  // "YYYY-MM-DD{separator}HH:MM:SS"
  std::int64_t nanos = 0;
};

WholeSeconds whole_seconds(UtcTime t, char separator) {
  using namespace std::chrono;
  // Whole days and the rest, counted apart: the start of the first day (and
  // the end of the last) in range lies outside what a UtcTime can hold.
  const std::int64_t count = t.time_since_epoch().count();
  std::int64_t total_secs = count / kNanosPerSecond;
  std::int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    total_secs -= 1;
  }
  std::int64_t day_count = total_secs / 86400;
  std::int64_t s = total_secs % 86400;
  if (s < 0) {
    s += 86400;
    day_count -= 1;
  }
  const year_month_day ymd{sys_days(days(day_count))};
  return {fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator, s / 3600,
                      s / 60 % 60, s % 60),
          nanos};
}

}  // namespace

UtcTime utc_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(UtcTime t, TimeStyle style) {
  auto whole = whole_seconds(t, 'T');
  std::string out = std::move(whole.text);
  const std::int64_t nanos = whole.nanos;
  int digits = 0;
  switch (style) {
    case TimeStyle::offset_auto:
    case TimeStyle::z_auto:
      digits = exact_fraction_digits(nanos);
      break;
    case TimeStyle::z_millis:
      digits = 3;
      break;
    case TimeStyle::z_micros:
      digits = 6;
      break;
  }
  if (digits > 0) {
    std::int64_t scaled = nanos;
    for (int i = digits; i < 9; ++i) scaled /= 10;  // truncates: the fixed styles never round up
    out += fmt::format(".{:0{}}", scaled, digits);
  }
  out += style == TimeStyle::offset_auto ? "+00:00" : "Z";
  return out;
}

std::string format_utc_for_people(UtcTime t) {
  std::string out = format_rfc3339(t, TimeStyle::z_auto);
  out[10] = ' ';  // the date is always "YYYY-MM-DD" in UtcTime's range
  out.pop_back();  // "Z"
  return out + " UTC";
}

std::string format_utc_seconds(UtcTime t) { return whole_seconds(t, ' ').text; }

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Reader r(text);
  Fields f;
  if (!read_date(r, f)) return std::unexpected(invalid(text, "expected a date YYYY-MM-DD"));
  if (!r.take('T') && !r.take('t')) return std::unexpected(invalid(text, "expected 'T' after the date"));
  auto h = r.digits(2);
  auto m = h && r.take(':') ? r.digits(2) : std::nullopt;
  auto s = m && r.take(':') ? r.digits(2) : std::nullopt;
  if (!s) return std::unexpected(invalid(text, "expected a time HH:MM:SS"));
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  if (r.take('.')) {
    auto nanos = r.fraction();
    if (!nanos) return std::unexpected(invalid(text, "expected digits after '.'"));
    f.nanos = *nanos;
  }
  if (!read_zone(r, f, true)) return std::unexpected(invalid(text, "expected 'Z' or an offset ±HH:MM"));
  if (!r.at_end()) return std::unexpected(invalid(text, "trailing characters"));
  auto t = fields_to_time(f);
  if (!t) return std::unexpected(invalid(text, t.error().message()));
  return t;
}

Result<UtcTime> parse_sqlite_datetime(std::string_view text) {
  Reader r(text);
  Fields f;
  if (!read_date(r, f)) return std::unexpected(invalid(text, "expected a date YYYY-MM-DD"));
  if (!r.take('T') && !r.take('t') && !r.take(' '))
    return std::unexpected(invalid(text, "expected 'T' or a space after the date"));
  auto h = r.digits(2);
  auto m = h && r.take(':') ? r.digits(2) : std::nullopt;
  if (!m) return std::unexpected(invalid(text, "expected a time HH:MM"));
  f.hour = *h;
  f.minute = *m;
  if (r.take(':')) {
    auto s = r.digits(2);
    if (!s) return std::unexpected(invalid(text, "expected seconds after ':'"));
    f.second = *s;
    if (r.take('.')) {
      auto nanos = r.fraction();
      if (!nanos) return std::unexpected(invalid(text, "expected digits after '.'"));
      f.nanos = *nanos;
    }
  }
  if (!read_zone(r, f, false)) return std::unexpected(invalid(text, "expected 'Z' or an offset ±HH:MM"));
  if (!r.at_end()) return std::unexpected(invalid(text, "trailing characters"));
  auto t = fields_to_time(f);
  if (!t) return std::unexpected(invalid(text, t.error().message()));
  return t;
}

Result<UtcTime> from_unix_seconds(std::int64_t seconds) {
  auto t = make_time(seconds, 0);
  if (!t) return fail(fmt::format("Unix time {} is out of range", seconds));
  return t;
}

Result<UtcTime> from_julian_day(double day) {
  // Julian day 2440587.5 is 1970-01-01T00:00:00Z.
  const double millis = std::round((day - 2440587.5) * 86'400'000.0);
  // Beyond ±9.2e15 ms the nanosecond count cannot hold it; the bound also refuses NaN and infinities.
  if (!(std::fabs(millis) < 9.2e15)) return fail(fmt::format("Julian day {} is out of range", day));
  const auto ms = static_cast<std::int64_t>(millis);
  const std::int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const std::int64_t rem = ms - secs * 1000;
  auto t = make_time(secs, rem * 1'000'000);
  if (!t) return fail(fmt::format("Julian day {} is out of range", day));
  return t;
}

}  // namespace relay::util
