#include "json/writer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "util/utf8.hpp"

namespace relay::json {

void Writer::separate() {
  if (comma_) out_.push_back(',');
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  return done();
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  return done();
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_escaped(name);
  out_.push_back(':');
  comma_ = false;
  return *this;
}

void Writer::append_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  bool wide = false;
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      wide = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.append(text.data() + run, text.size() - run);
  out_.push_back('"');
  if (wide && !util::is_valid_utf8(text)) fail(Error("text contains invalid UTF-8 characters"));
}

namespace {

// The high bit of each of the eight bytes of `word` that is escaped, a
// control character, a quote or a backslash, or of one after it (so none
// when no byte is).
constexpr std::uint64_t escaped_bytes(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const std::uint64_t quote = word ^ ('"' * kOnes), backslash = word ^ ('\\' * kOnes);
  return ((word - 0x20 * kOnes) & ~word & kHighs) | ((quote - kOnes) & ~quote & kHighs) |
         ((backslash - kOnes) & ~backslash & kHighs);
}

constexpr std::size_t kBlock = 32;

}  // namespace

std::size_t written_string_size(std::string_view text) {
  std::size_t n = text.size() + 2;
  auto count = [&n](std::string_view bytes) {
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 1;
      else if (c < 0x20) n += 5;
    }
  };
  // A block at a time past the runs that are written as they are.
  std::size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    std::uint64_t words[kBlock / 8];
    std::memcpy(words, text.data() + i, kBlock);
    std::uint64_t escaped = 0;
    for (std::uint64_t word : words) escaped |= escaped_bytes(word);
    if (escaped != 0) count(text.substr(i, kBlock));
  }
  count(text.substr(i));
  return n;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_escaped(text);
  return done();
}

Writer& Writer::path(std::string_view native) {
  if (!util::is_valid_utf8(native)) fail(Error("path contains invalid UTF-8 characters"));
  return string(native);
}

Writer& Writer::path(const std::filesystem::path& p) {
#ifdef _WIN32
  auto u8 = p.u8string();
  return path(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
#else
  return path(std::string_view(p.native()));
#endif
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return done();
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return done();
}

void Writer::append_integer(std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void Writer::append_integer(std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

Writer& Writer::number(double value) {
  // The same digits as every other JSON number the program writes.
  separate();
  out_ += Value(value).dump();
  return done();
}

Writer& Writer::value(const Value& value) {
  separate();
  try {
    out_ += value.dump(-1, ' ', false, Value::error_handler_t::strict);
  } catch (const Value::exception&) {
    out_ += "null";
    fail(Error("text contains invalid UTF-8 characters"));
  }
  return done();
}

Writer& Writer::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  return done();
}

void Writer::fail(Error error) {
  if (!error_) error_ = std::move(error);
}

Status Writer::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace relay::json
