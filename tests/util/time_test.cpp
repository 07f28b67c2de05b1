#include "util/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace relay::util {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return UtcTime(sys_days(year{y} / mo / d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

struct FormatCase {
  UtcTime time;
  TimeStyle style;
  const char* text;
};

TEST(Time, FormatsEachStyle) {
  const FormatCase cases[] = {
      {at(2024, 2, 29, 13, 5, 9), TimeStyle::offset_auto, "2024-02-29T13:05:09+00:00"},
      {at(2024, 2, 29, 13, 5, 9, 120'000'000), TimeStyle::offset_auto, "2024-02-29T13:05:09.120+00:00"},
      {at(2024, 2, 29, 13, 5, 9, 123'456'000), TimeStyle::offset_auto, "2024-02-29T13:05:09.123456+00:00"},
      {at(2024, 2, 29, 13, 5, 9, 1), TimeStyle::offset_auto, "2024-02-29T13:05:09.000000001+00:00"},
      {at(1970, 1, 1, 0, 0, 0), TimeStyle::z_auto, "1970-01-01T00:00:00Z"},
      {at(1999, 12, 31, 23, 59, 59, 999'000'000), TimeStyle::z_auto, "1999-12-31T23:59:59.999Z"},
      {at(1969, 12, 31, 23, 59, 59, 500'000), TimeStyle::z_auto, "1969-12-31T23:59:59.000500Z"},
      {at(2030, 6, 1, 8, 0, 0), TimeStyle::z_millis, "2030-06-01T08:00:00.000Z"},
      {at(2030, 6, 1, 8, 0, 0, 987'654'321), TimeStyle::z_millis, "2030-06-01T08:00:00.987Z"},
      {at(2030, 6, 1, 8, 0, 0), TimeStyle::z_micros, "2030-06-01T08:00:00.000000Z"},
      {at(2030, 6, 1, 8, 0, 0, 987'654'321), TimeStyle::z_micros, "2030-06-01T08:00:00.987654Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.time, c.style), c.text);
}

TEST(Time, FormatsForPeopleWithAFractionOnlyWhenThereIsOne) {
  EXPECT_EQ(format_utc_for_people(at(2025, 3, 1, 18, 4, 11)), "2025-03-01 18:04:11 UTC");
  EXPECT_EQ(format_utc_for_people(at(2025, 3, 1, 18, 4, 5, 123'000'000)), "2025-03-01 18:04:05.123 UTC");
  EXPECT_EQ(format_utc_for_people(at(2025, 3, 1, 18, 4, 5, 120'500'000)), "2025-03-01 18:04:05.120500 UTC");
  EXPECT_EQ(format_utc_for_people(at(1969, 12, 31, 23, 59, 59, 7)), "1969-12-31 23:59:59.000000007 UTC");
}

TEST(Time, TableFormKeepsWholeSecondsOnly) {
  const UtcTime first{nanoseconds(std::numeric_limits<std::int64_t>::min())};
  EXPECT_EQ(format_utc_seconds(at(2025, 3, 1, 18, 4, 11)), "2025-03-01 18:04:11");
  EXPECT_EQ(format_utc_seconds(at(2025, 3, 1, 18, 4, 5, 999'999'999)), "2025-03-01 18:04:05");
  EXPECT_EQ(format_utc_seconds(at(1969, 12, 31, 23, 59, 59, 7)), "1969-12-31 23:59:59");
  EXPECT_EQ(format_utc_seconds(first), "1677-09-21 00:12:43");
}

// The first and last instants a UtcTime holds lie in days that start or end
// outside its range; a bridge or an agent can name them.
TEST(Time, FormatsTheEndsOfTheRange) {
  const UtcTime first{nanoseconds(std::numeric_limits<std::int64_t>::min())};
  const UtcTime last{nanoseconds(std::numeric_limits<std::int64_t>::max())};
  EXPECT_EQ(format_rfc3339(first, TimeStyle::z_auto), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339(last, TimeStyle::offset_auto), "2262-04-11T23:47:16.854775807+00:00");
  EXPECT_EQ(format_rfc3339(first, TimeStyle::z_millis), "1677-09-21T00:12:43.145Z");
  for (const char* text : {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:44Z", "2262-04-11T23:47:16.854775807Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(format_rfc3339(*t, TimeStyle::z_auto), text);
  }
}

TEST(Time, AutoStylesRoundTripExactly) {
  for (std::int64_t ns : {0LL, 1LL, 999LL, 1'000LL, 1'000'000LL, 999'999'999LL, 450'000'000LL}) {
    const UtcTime t = at(2001, 9, 9, 1, 46, 40, ns);
    for (auto style : {TimeStyle::offset_auto, TimeStyle::z_auto}) {
      const auto text = format_rfc3339(t, style);
      auto strict = parse_rfc3339(text);
      auto lenient = parse_sqlite_datetime(text);
      ASSERT_TRUE(strict) << text;
      ASSERT_TRUE(lenient) << text;
      EXPECT_EQ(*strict, t) << text;
      EXPECT_EQ(*lenient, t) << text;
    }
  }
}

struct ParseCase {
  const char* text;
  UtcTime time;
};

TEST(Time, ParsesStrictForms) {
  const ParseCase cases[] = {
      {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02t03:04:05z", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05.5+01:30", at(2024, 1, 2, 1, 34, 5, 500'000'000)},
      {"2024-01-02T00:00:00-05:00", at(2024, 1, 2, 5, 0, 0)},
      {"2024-01-02T03:04:05.1234567891Z", at(2024, 1, 2, 3, 4, 5, 123'456'789)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.time) << c.text;
  }
}

TEST(Time, StrictRefusesWhatRfc3339DoesNotAllow) {
  for (const char* bad : {"", "2024-01-02", "2024-01-02T03:04Z", "2024-01-02 03:04:05Z", "2024-01-02T03:04:05",
                          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0100", "2024-01-02T03:04:05+01",
                          "2024-13-02T03:04:05Z", "2023-02-29T03:04:05Z", "2024-01-02T24:00:00Z",
                          "2024-01-02T03:60:00Z", "2024-01-02T03:04:05Z ", "24-01-02T03:04:05Z",
                          "2024-1-02T03:04:05Z", "9999-12-31T23:59:59Z"}) {
    auto t = parse_rfc3339(bad);
    EXPECT_FALSE(t) << bad;
    if (!t) {
      EXPECT_TRUE(t.error().message().starts_with("Invalid date-time")) << t.error().message();
    }
  }
}

TEST(Time, ParsesSqliteForms) {
  const ParseCase cases[] = {
      {"2024-01-02 03:04:05", at(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 03:04", at(2024, 1, 2, 3, 4, 0)},
      {"2024-01-02T03:04", at(2024, 1, 2, 3, 4, 0)},
      {"2024-01-02 03:04Z", at(2024, 1, 2, 3, 4, 0)},
      {"2024-01-02 03:04+02:00", at(2024, 1, 2, 1, 4, 0)},
      {"2024-01-02 03:04:05.250", at(2024, 1, 2, 3, 4, 5, 250'000'000)},
      {"2024-01-02 03:04:05.250Z", at(2024, 1, 2, 3, 4, 5, 250'000'000)},
      {"2024-01-02T03:04:05.000001-00:30", at(2024, 1, 2, 3, 34, 5, 1'000)},
      {"2024-01-02T03:04:05+00:00", at(2024, 1, 2, 3, 4, 5)},
  };
  for (const auto& c : cases) {
    auto t = parse_sqlite_datetime(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.time) << c.text;
  }
}

TEST(Time, SqliteRefusesOtherTexts) {
  for (const char* bad : {"", "2024-01-02", "yesterday", "2024-01-02 03", "2024-01-02 03:04:", "2024-01-02 03:04.5",
                          "2024-01-02  03:04", "2024-02-30 03:04", "2024-01-02 03:04:05 UTC", "2024-01-02 03:04+2"}) {
    EXPECT_FALSE(parse_sqlite_datetime(bad)) << bad;
  }
}

TEST(Time, ReadsNumericForms) {
  EXPECT_EQ(from_unix_seconds(0).value(), at(1970, 1, 1, 0, 0, 0));
  EXPECT_EQ(from_unix_seconds(1'700'000'000).value(), at(2023, 11, 14, 22, 13, 20));
  EXPECT_EQ(from_unix_seconds(-1).value(), at(1969, 12, 31, 23, 59, 59));
  EXPECT_FALSE(from_unix_seconds(std::numeric_limits<std::int64_t>::max()));

  EXPECT_EQ(from_julian_day(2440587.5).value(), at(1970, 1, 1, 0, 0, 0));
  EXPECT_EQ(from_julian_day(2451545.0).value(), at(2000, 1, 1, 12, 0, 0));
  EXPECT_EQ(from_julian_day(2451545.25).value(), at(2000, 1, 1, 18, 0, 0));
  EXPECT_EQ(from_julian_day(2440587.0).value(), at(1969, 12, 31, 12, 0, 0));
  EXPECT_FALSE(from_julian_day(1e12));
  EXPECT_FALSE(from_julian_day(std::nan("")));
}

}  // namespace
}  // namespace relay::util
