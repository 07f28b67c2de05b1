#include "json/bind.hpp"

#include <charconv>
#include <cstdlib>

#include "util/utf8.hpp"

namespace relay::json {

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

namespace detail {

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(names));
}

bool read_bool(Reader& r, bool& out) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  bool ok;
  if (*c == 't' || *c == 'f') {
    r.eat();
    ok = r.parse_ident(*c == 't' ? "rue" : "alse");
    if (ok) out = *c == 't';
  } else {
    ok = r.fail_invalid_type("a boolean");
  }
  if (!ok) r.fix_position();
  return ok;
}

bool read_string(Reader& r, std::string& out, std::string_view expected) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  bool ok;
  if (*c == '"') {
    r.eat();
    ok = r.parse_string(out);
  } else {
    ok = r.fail_invalid_type(expected);
  }
  if (!ok) r.fix_position();
  return ok;
}

bool read_path(Reader& r, std::filesystem::path& out) {
  std::string text;
  if (!read_string(r, text, "path string")) return false;
#ifdef _WIN32
  out = std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  out = std::filesystem::path(std::move(text));
#endif
  return true;
}

}  // namespace detail

Value write_path(const std::filesystem::path& path, WriteState& state) {
#ifdef _WIN32
  auto u8 = path.u8string();
  std::string text(u8.begin(), u8.end());
#else
  const std::string& text = path.native();
#endif
  if (!util::is_valid_utf8(text)) {
    if (!state.error) state.error = Error("path contains invalid UTF-8 characters");
    return nullptr;
  }
  return text;
}

Value write_float(float value) {
  // Written in the shortest form that reads back as the same f32 ("0.1", not 0.10000000149011612).
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

std::string to_compact(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string to_pretty(const Value& value) {
  return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

}  // namespace relay::json
