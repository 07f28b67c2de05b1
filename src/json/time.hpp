#pragma once
// UTC times in JSON records: RFC 3339 text.

#include "json/bind.hpp"
#include "util/time.hpp"

namespace relay::json {

template <>
struct Binding<util::UtcTime> {
  // "invalid value: string \"x\", expected an RFC 3339 date-time" for a text that is no such time.
  static bool read(Reader& r, util::UtcTime& out);
  // With "Z" and the fewest fraction digits (0, 3, 6 or 9) that are exact.
  static Value write(const util::UtcTime& time) { return util::format_rfc3339(time, util::TimeStyle::z_auto); }
};

}  // namespace relay::json
