#include "json/fields.hpp"

namespace relay::json {

bool fail_after(Reader& r, std::string description) {
  r.fail_data(std::move(description));
  r.fix_position();
  return false;
}

bool tag_of(Reader& r, std::string_view text, std::string_view tag, std::string& kind, std::string_view expected) {
  Reader scan(text);
  std::optional<std::string> found;
  scan.eat();
  bool first = true;
  std::string key;
  while (scan.next_key(first, key) == Reader::Next::item) {
    scan.parse_colon();
    if (key != tag) {
      scan.ignore_value();
      continue;
    }
    if (found) return fail_after(r, fmt::format("duplicate field `{}`", tag));
    std::string value;
    if (!detail::read_string(scan, value, expected)) return fail_after(r, scan.error().description);
    found = std::move(value);
  }
  if (!found) return fail_after(r, fmt::format("missing field `{}`", tag));
  kind = std::move(*found);
  return true;
}

bool read_tagged(Reader& r, std::string_view tag, std::string_view what, std::string_view& text, std::string& kind) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  if (*c != '{') {
    r.fail_invalid_type(what);
    r.fix_position();
    return false;
  }
  if (!r.raw_value(text)) return false;
  return tag_of(r, text, tag, kind);
}

bool unknown_variant(Reader& r, std::string_view kind, std::span<const std::string_view> names) {
  return fail_after(r, fmt::format("unknown variant `{}`, expected {}", kind, one_of(names)));
}

}  // namespace relay::json
