#include "json/time.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace relay::json {

bool Binding<util::UtcTime>::read(Reader& r, util::UtcTime& out) {
  std::string text;
  if (!json::read<std::string>(r, text)) return false;
  auto time = util::parse_rfc3339(text);
  if (!time) {
    r.fail_data(fmt::format("invalid value: string {}, expected an RFC 3339 date-time", util::debug_quoted(std::string_view(text))));
    r.fix_position();
    return false;
  }
  out = *time;
  return true;
}

}  // namespace relay::json
