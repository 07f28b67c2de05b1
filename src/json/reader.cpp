#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace relay::json {

std::string ReadError::message() const {
  if (line == 0) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

std::string ReadError::message_with_path() const {
  if (path.empty()) return message();
  return fmt::format("{}: {}", path, message());
}

std::string ReadError::debug() const {
  std::string out = fmt::format("ReadError {{ description: {}", util::debug_quoted(description));
  if (!path.empty()) out += fmt::format(", path: {}", util::debug_quoted(path));
  return out + fmt::format(", line: {}, column: {} }}", line, column);
}

std::string_view code_text(Reader::Code code) {
  using C = Reader::Code;
  switch (code) {
    case C::eof_list: return "EOF while parsing a list";
    case C::eof_object: return "EOF while parsing an object";
    case C::eof_string: return "EOF while parsing a string";
    case C::eof_value: return "EOF while parsing a value";
    case C::expected_colon: return "expected `:`";
    case C::expected_list_comma_or_end: return "expected `,` or `]`";
    case C::expected_object_comma_or_end: return "expected `,` or `}`";
    case C::expected_ident: return "expected ident";
    case C::expected_value: return "expected value";
    case C::invalid_escape: return "invalid escape";
    case C::invalid_number: return "invalid number";
    case C::number_out_of_range: return "number out of range";
    case C::invalid_unicode: return "invalid unicode code point";
    case C::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case C::key_must_be_string: return "key must be a string";
    case C::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case C::trailing_comma: return "trailing comma";
    case C::trailing_characters: return "trailing characters";
    case C::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case C::recursion_limit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

std::string format_float(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  int point = exp + 1;  // digits before the decimal point
  int len = static_cast<int>(digits.size());
  if (point > 0 && point <= 16) {
    if (len <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - len), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// ---- errors -----------------------------------------------------------------

void Reader::set_error(ReadError::Category category, std::string description,
                       std::size_t at_index, bool positioned) {
  if (error_) return;
  ReadError e;
  e.category = category;
  e.description = std::move(description);
  if (positioned) {
    at_index = std::min(at_index, text_.size());
    std::string_view before = text_.substr(0, at_index);
    auto nl = before.rfind('\n');
    std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
    e.column = at_index - start_of_line;
  }
  e.path = path_text();
  error_ = std::move(e);
}

namespace {
ReadError::Category category_of(Reader::Code code) {
  using C = Reader::Code;
  switch (code) {
    case C::eof_list:
    case C::eof_object:
    case C::eof_string:
    case C::eof_value: return ReadError::Category::eof;
    default: return ReadError::Category::syntax;
  }
}
}  // namespace

bool Reader::fail_here(Code code) {
  set_error(category_of(code), std::string(code_text(code)), index_, true);
  return false;
}

bool Reader::fail_peek(Code code) {
  set_error(category_of(code), std::string(code_text(code)), index_ + 1, true);
  return false;
}

bool Reader::fail_data(std::string description) {
  set_error(ReadError::Category::data, std::move(description), 0, false);
  return false;
}

void Reader::fix_position() {
  if (!error_ || error_->line != 0) return;
  std::string_view before = text_.substr(0, std::min(index_, text_.size()));
  auto nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  error_->line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  error_->column = before.size() - start_of_line;
}

std::string Reader::path_text() const {
  std::string out;
  for (std::size_t i = 0; i < path_.size(); ++i) {
    const auto& s = path_[i];
    if (s.index >= 0) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (i > 0) out += '.';
      out += s.key.empty() ? "?" : s.key;
    }
  }
  return out;
}

// ---- tokens -----------------------------------------------------------------

std::optional<char> Reader::peek_ws() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++index_;
      continue;
    }
    return c;
  }
  return std::nullopt;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail_here(Code::eof_value);
    char c = text_[index_++];
    if (c != expected) return fail_here(Code::expected_ident);
  }
  return true;
}

bool Reader::parse_hex4(std::uint16_t& out) {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail_here(Code::eof_string);
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    char c = text_[index_ + static_cast<std::size_t>(i)];
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) ok = false;
    v = static_cast<std::uint16_t>(v * 16 + (d < 0 ? 0 : d));
  }
  index_ += 4;
  if (!ok) return fail_here(Code::invalid_escape);
  out = v;
  return true;
}

namespace {
void push_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

bool Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return fail_here(Code::eof_string);
  char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here(Code::invalid_escape);
  }
  std::uint16_t n = 0;
  if (!parse_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(Code::lone_leading_surrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_code_point(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return fail_here(Code::eof_string);
    if (text_[index_] != expected) {
      ++index_;
      return fail_here(Code::unexpected_end_of_hex_escape);
    }
    ++index_;
  }
  std::uint16_t n2 = 0;
  if (!parse_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(Code::lone_leading_surrogate);
  push_code_point(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Reader::parse_string(std::string& out) {
  out.clear();
  std::size_t raw_start = index_;
  bool raw_checked = true;  // raw bytes copied so far are known to be ASCII
  while (true) {
    if (index_ >= text_.size()) return fail_here(Code::eof_string);
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      break;
    }
    if (c == '\\') {
      ++index_;
      if (!parse_escape(out)) return false;
      continue;
    }
    if (c < 0x20) {
      ++index_;
      return fail_here(Code::control_character);
    }
    if (c >= 0x80) raw_checked = false;
    out.push_back(static_cast<char>(c));
    ++index_;
  }
  (void)raw_start;
  if (!raw_checked && !util::is_valid_utf8(out)) return fail_here(Code::invalid_unicode);
  return true;
}

namespace {

// Whether the magnitude of a well-formed JSON number that is not zero is at
// least 1, from its text: its first significant digit's place plus its
// exponent. Exponents too long to count are held at a bound far beyond any
// double, which a text of any length cannot move back.
bool at_least_one(std::string_view number) {
  if (number.front() == '-') number.remove_prefix(1);
  const std::size_t end_of_digits = std::min(number.find_first_of("eE"), number.size());
  std::string_view digits = number.substr(0, end_of_digits);
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // 10 to the power `place` is at most the value without its exponent.
  const long long place = first < point ? static_cast<long long>(point - first) - 1
                                        : -static_cast<long long>(first - point);
  constexpr long long kBound = 1LL << 50;
  long long exponent = 0;
  if (end_of_digits < number.size()) {
    std::string_view e = number.substr(end_of_digits + 1);
    bool minus = false;
    if (e.front() == '+' || e.front() == '-') {
      minus = e.front() == '-';
      e.remove_prefix(1);
    }
    for (char d : e) exponent = std::min(kBound, exponent * 10 + (d - '0'));
    if (minus) exponent = -exponent;
  }
  return place + exponent >= 0;
}

}  // namespace

bool Reader::parse_number(Number& out) {
  std::size_t start = index_;
  bool negative = false;
  if (text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  auto peek_or_null = [&]() -> char { return index_ < text_.size() ? text_[index_] : '\0'; };
  if (index_ >= text_.size()) return fail_here(Code::eof_value);
  char first = text_[index_++];
  bool is_float = false;
  bool overflow = false;
  std::uint64_t significand = 0;
  if (first == '0') {
    if (char n = peek_or_null(); n >= '0' && n <= '9') return fail_peek(Code::invalid_number);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (true) {
      char n = peek_or_null();
      if (n < '0' || n > '9') break;
      auto digit = static_cast<std::uint64_t>(n - '0');
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return fail_here(Code::invalid_number);
  }
  if (peek_or_null() == '.') {
    is_float = true;
    ++index_;
    bool digit_seen = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      ++index_;
      digit_seen = true;
    }
    if (!digit_seen) {
      if (index_ < text_.size()) return fail_peek(Code::invalid_number);
      return fail_peek(Code::eof_value);
    }
  }
  if (char e = peek_or_null(); e == 'e' || e == 'E') {
    is_float = true;
    ++index_;
    if (char s = peek_or_null(); s == '+' || s == '-') ++index_;
    if (index_ >= text_.size()) return fail_here(Code::eof_value);
    char d = text_[index_++];
    if (d < '0' || d > '9') return fail_here(Code::invalid_number);
    while (peek_or_null() >= '0' && peek_or_null() <= '9') ++index_;
  }
  if (is_float || overflow) {
    double v = 0;
    auto res = std::from_chars(text_.data() + start, text_.data() + index_, v);
    if (res.ec == std::errc::result_out_of_range) {
      // The value is left untouched: whether it was too large or too small shows in the text.
      if (at_least_one(text_.substr(start, index_ - start))) return fail_here(Code::number_out_of_range);
      v = negative ? -0.0 : 0.0;  // too small reads as zero
    } else if (res.ec != std::errc{} || !std::isfinite(v)) {
      return fail_here(Code::number_out_of_range);
    }
    out.kind = Number::Kind::f64;
    out.f = v;
    return true;
  }
  if (!negative) {
    out.kind = Number::Kind::u64;
    out.u = significand;
    return true;
  }
  // "-0" and values below i64's range read as floats.
  if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
    out.kind = Number::Kind::f64;
    out.f = -static_cast<double>(significand);
    return true;
  }
  out.kind = Number::Kind::i64;
  out.i = static_cast<std::int64_t>(0 - significand);
  return true;
}

// ---- containers ---------------------------------------------------------------

bool Reader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail_peek(Code::recursion_limit);
  }
  return true;
}

Reader::Next Reader::next_key(bool& first, std::string& key) {
  auto c = peek_ws();
  if (!c) return fail_peek(Code::eof_object), Next::failed;
  if (*c == '}') return Next::end;
  if (*c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return fail_peek(Code::expected_object_comma_or_end), Next::failed;
  }
  if (!c) return fail_peek(Code::eof_value), Next::failed;
  if (*c == '}') return fail_peek(Code::trailing_comma), Next::failed;
  if (*c != '"') return fail_peek(Code::key_must_be_string), Next::failed;
  eat();
  if (!parse_string(key)) return Next::failed;
  return Next::item;
}

bool Reader::parse_colon() {
  auto c = peek_ws();
  if (!c) return fail_peek(Code::eof_object);
  if (*c != ':') return fail_peek(Code::expected_colon);
  eat();
  return true;
}

Reader::Next Reader::next_element(bool& first) {
  auto c = peek_ws();
  if (!c) return fail_peek(Code::eof_list), Next::failed;
  if (*c == ']') return Next::end;
  if (*c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return fail_peek(Code::expected_list_comma_or_end), Next::failed;
  }
  if (!c) return fail_peek(Code::eof_value), Next::failed;
  if (*c == ']') return fail_peek(Code::trailing_comma), Next::failed;
  return Next::item;
}

bool Reader::end_object(bool report) {
  auto c = peek_ws();
  if (c && *c == '}') {
    eat();
    return true;
  }
  if (!report) return false;
  if (!c) return fail_peek(Code::eof_object);
  if (*c == ',') return fail_peek(Code::trailing_comma);
  return fail_peek(Code::trailing_characters);
}

bool Reader::end_array(bool report) {
  auto c = peek_ws();
  if (c && *c == ']') {
    eat();
    return true;
  }
  if (c && *c == ',') {
    eat();
    auto n = peek_ws();
    if (!report) return false;
    return fail_peek(n && *n == ']' ? Code::trailing_comma : Code::trailing_characters);
  }
  if (!report) return false;
  if (!c) return fail_peek(Code::eof_list);
  return fail_peek(Code::expected_list_comma_or_end);
}

bool Reader::end_of_text() {
  if (peek_ws()) return fail_peek(Code::trailing_characters);
  return true;
}

// ---- whole values ---------------------------------------------------------------

bool Reader::ignore_value() {
  // Iterative, so that deep nesting in skipped members costs no stack.
  std::vector<char> frames;
  std::string scratch;
  while (true) {
    auto c = peek_ws();
    if (!c) return fail_peek(Code::eof_value);
    std::optional<char> opened;
    switch (*c) {
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '"': eat(); if (!parse_string(scratch)) return false; break;
      case '[':
      case '{': opened = *c; eat(); break;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          Number n;
          if (!parse_number(n)) return false;
          break;
        }
        return fail_peek(Code::expected_value);
    }
    bool accept_comma;
    char frame;
    if (opened) {
      frames.push_back(*opened);
      accept_comma = false;
      frame = *opened;
    } else if (frames.empty()) {
      return true;
    } else {
      accept_comma = true;
      frame = frames.back();
    }
    // Close every container that ends here.
    while (true) {
      auto n = peek_ws();
      if (n && *n == ',' && accept_comma) {
        eat();
        break;
      }
      if (n && ((*n == ']' && frame == '[') || (*n == '}' && frame == '{'))) {
        eat();
        frames.pop_back();
        if (frames.empty()) return true;
        frame = frames.back();
        accept_comma = true;
        continue;
      }
      if (!n) return fail_peek(frame == '[' ? Code::eof_list : Code::eof_object);
      if (accept_comma)
        return fail_peek(frame == '[' ? Code::expected_list_comma_or_end
                                      : Code::expected_object_comma_or_end);
      break;
    }
    if (frame == '{') {
      auto k = peek_ws();
      if (!k) return fail_peek(Code::eof_object);
      if (*k != '"') return fail_peek(Code::key_must_be_string);
      eat();
      if (!parse_string(scratch)) return false;
      if (!parse_colon()) return false;
    }
  }
}

bool Reader::raw_value(std::string_view& out) {
  if (!peek_ws()) return fail_peek(Code::eof_value);
  std::size_t start = index_;
  if (!ignore_value()) return false;
  out = text_.substr(start, index_ - start);
  return true;
}

bool Reader::parse_value(Value& out) {
  auto c = peek_ws();
  if (!c) return fail_peek(Code::eof_value);
  bool ok = true;
  switch (*c) {
    case 'n': eat(); ok = parse_ident("ull"); out = nullptr; break;
    case 't': eat(); ok = parse_ident("rue"); out = true; break;
    case 'f': eat(); ok = parse_ident("alse"); out = false; break;
    case '"': {
      eat();
      std::string s;
      ok = parse_string(s);
      out = std::move(s);
      break;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out = Value::array();
      bool first = true;
      Next next;
      while ((next = next_element(first)) == Next::item) {
        Value element;
        if (!parse_value(element)) break;
        out.push_back(std::move(element));
      }
      leave();
      bool content_ok = next == Next::end && !failed();
      ok = end_array(content_ok) && content_ok;
      break;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out = Value::object();
      bool first = true;
      std::string key;
      Next next;
      while ((next = next_key(first, key)) == Next::item) {
        if (!parse_colon()) break;
        Value member;
        if (!parse_value(member)) break;
        out[key] = std::move(member);
      }
      leave();
      bool content_ok = next == Next::end && !failed();
      ok = end_object(content_ok) && content_ok;
      break;
    }
    default: {
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        Number n;
        ok = parse_number(n);
        if (ok) {
          if (n.kind == Number::Kind::u64) out = n.u;
          else if (n.kind == Number::Kind::i64) out = n.i;
          else out = n.f;
        }
        break;
      }
      return fail_peek(Code::expected_value);
    }
  }
  if (!ok) fix_position();
  return ok && !failed();
}

std::optional<Unexpected> Reader::read_unexpected() {
  auto c = peek_ws();
  if (!c) return fail_peek(Code::eof_value), std::nullopt;
  switch (*c) {
    case 'n': eat(); if (!parse_ident("ull")) return std::nullopt; return Unexpected{"null"};
    case 't': eat(); if (!parse_ident("rue")) return std::nullopt; return Unexpected{"boolean `true`"};
    case 'f': eat(); if (!parse_ident("alse")) return std::nullopt; return Unexpected{"boolean `false`"};
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return std::nullopt;
      return Unexpected{"string " + util::debug_quoted(s)};
    }
    case '[': return Unexpected{"sequence"};
    case '{': return Unexpected{"map"};
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        Number n;
        if (!parse_number(n)) return std::nullopt;
        if (n.kind == Number::Kind::u64) return Unexpected{fmt::format("integer `{}`", n.u)};
        if (n.kind == Number::Kind::i64) return Unexpected{fmt::format("integer `{}`", n.i)};
        return Unexpected{fmt::format("floating point `{}`", format_float(n.f))};
      }
      return fail_peek(Code::expected_value), std::nullopt;
  }
}

bool Reader::fail_invalid_type(std::string_view expected) {
  auto unexpected = read_unexpected();
  if (!unexpected) return false;
  return fail_data(fmt::format("invalid type: {}, expected {}", unexpected->text, expected));
}

}  // namespace relay::json
