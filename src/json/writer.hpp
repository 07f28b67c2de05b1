#pragma once
// Compact JSON written straight into a byte buffer, without building a tree.
//
// The caller writes members and elements in order and the writer places the
// commas and colons. Texts are escaped the way the program's other JSON output
// escapes them ('"', '\\' and control characters; everything else as UTF-8),
// so a record written here reads byte for byte like one written from a value.
//
// Writing fails only for a text that is not valid UTF-8. The first failure is
// kept, the rest of the record is still written (and means nothing), and the
// caller decides what becomes of the buffer.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json/reader.hpp"

namespace relay::json {

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next member's key; its value follows with one of the value calls.
  Writer& key(std::string_view name);

  // A JSON string; fails on text that is not valid UTF-8.
  Writer& string(std::string_view text);
  // A path as a JSON string; fails with "path contains invalid UTF-8 characters".
  Writer& path(std::string_view native);
  Writer& path(const std::filesystem::path& path);
  Writer& boolean(bool value);
  Writer& null();
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& number(T value) {
    separate();
    append_integer(static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(value));
    return done();
  }
  // A 64-bit float in its shortest exact form, with a fraction part ("40.0").
  Writer& number(double value);
  // A free-form value, written compactly with its members in their order.
  Writer& value(const Value& value);
  // Text that is already one compact JSON value.
  Writer& raw(std::string_view json_text);

  // Records a failure of the caller's own (the first one is kept).
  void fail(Error error);
  bool ok() const { return !error_; }
  // Nothing, or the first failure.
  Status status() const;

 private:
  void separate();
  Writer& done() {
    comma_ = true;
    return *this;
  }
  void append_integer(std::int64_t value);
  void append_integer(std::uint64_t value);
  void append_escaped(std::string_view text);

  std::string& out_;
  bool comma_ = false;  // a value was written at this level: the next item needs a comma
  std::optional<Error> error_;
};

// The length of what Writer::string writes for `text`, its quotes included.
std::size_t written_string_size(std::string_view text);

// The compact text of anything with a `write_json(Writer&, const T&)`, or the writer's failure.
template <class T>
Result<std::string> to_text(const T& value, std::size_t reserve = 128) {
  std::string out;
  out.reserve(reserve);
  Writer w(out);
  write_json(w, value);
  if (auto s = w.status(); !s) return std::unexpected(std::move(s).error());
  return out;
}

}  // namespace relay::json
