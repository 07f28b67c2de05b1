#include "json/url.hpp"

#include <fmt/format.h>

#include "util/quote.hpp"

namespace relay::json {

bool Binding<util::Url>::read(Reader& r, util::Url& out) {
  std::string text;
  if (!json::read<std::string>(r, text)) return false;
  auto url = util::parse_url(text);
  if (!url) {
    r.fail_data(fmt::format("invalid value: string {}, expected {}", util::debug_quoted(std::string_view(text)), url.error().message()));
    r.fix_position();
    return false;
  }
  out = std::move(*url);
  return true;
}

}  // namespace relay::json
