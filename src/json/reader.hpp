#pragma once
// A strict, streaming JSON reader that typed records are bound on.
//
// The reader reports failures the way the program's messages quote them:
// "missing field `name` at line 3 column 5", "invalid type: null, expected
// struct ServerConfig at line 1 column 14", "trailing characters at line 1
// column 9", with the path of the member being read ("mounts[0].path").
// Positions follow a streaming parser: a fault inside a value is reported
// where reading stopped, and a record-level fault (a missing, unknown or
// repeated member) after the record's closing brace has been looked for.
//
// Binding code (json/bind.hpp) drives the reader; nothing else should need
// the primitives below.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace relay::json {

using Value = nlohmann::ordered_json;

class ReadError {
 public:
  enum class Category { syntax, eof, data };

  Category category = Category::syntax;
  std::string description;  // e.g. "missing field `name`"
  std::size_t line = 0;     // 1-based; 0 when no position is known
  std::size_t column = 0;
  std::string path;         // "server.port", "mounts[0]"; empty at the top

  // The description followed by " at line L column C" when a position is known.
  std::string message() const;
  // "path: message", or the message alone when the path is empty.
  std::string message_with_path() const;
  // The diagnostic form that logs and error details show:
  // `ReadError { description: "...", path: "...", line: 1, column: 2 }` (path only when known).
  std::string debug() const;
  // True for well-formed JSON that does not fit the type being read.
  bool is_data() const { return category == Category::data; }
};

// The value met where another was expected, as the messages describe it
// ("null", "boolean `true`", "integer `-1`", "string \"x\"", "map", ...).
struct Unexpected {
  std::string text;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // ---- state -------------------------------------------------------------
  bool failed() const { return error_.has_value(); }
  const ReadError& error() const { return *error_; }
  ReadError take_error() { return std::move(*error_); }

  // ---- tokens --------------------------------------------------------------
  // Skips white space (space, tab, CR, LF only) and returns the next byte.
  std::optional<char> peek_ws();
  void eat() { ++index_; }
  bool at_end() const { return index_ >= text_.size(); }

  // After the opening quote: reads a string's content and the closing quote.
  bool parse_string(std::string& out);
  // After the first letter of true/false/null: the rest of the literal.
  bool parse_ident(std::string_view rest);

  struct Number {
    enum class Kind { u64, i64, f64 } kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  // At '-' or a digit: reads a number.
  bool parse_number(Number& out);

  // Reads and checks any value without keeping it.
  bool ignore_value();
  // Reads any value as a free-form JSON value (later duplicate members win).
  bool parse_value(Value& out);
  // Reads and checks any value, giving its exact text: a view of this reader's
  // text from the value's first byte to its last, without the white space
  // around it. Escapes stay as written; nothing is decoded or kept.
  bool raw_value(std::string_view& out);

  // Reads the value ahead and fails with "invalid type: {}, expected {expected}".
  bool fail_invalid_type(std::string_view expected);

  // ---- containers ------------------------------------------------------------
  enum class Next { item, end, failed };
  // Inside an object: the next member's key (after "{" or a previous value).
  Next next_key(bool& first, std::string& key);
  // Between a key and its value.
  bool parse_colon();
  // Inside an array: whether another element follows.
  Next next_element(bool& first);
  // After an object's or array's content: consumes the closing bracket. When
  // `report` is false the outcome is discarded (the content already failed).
  bool end_object(bool report);
  bool end_array(bool report);
  // Before opening a container: guards nesting depth (fewer than 128 levels).
  bool enter();
  void leave() { ++depth_left_; }

  // After the whole value: only white space may follow.
  bool end_of_text();

  // ---- errors --------------------------------------------------------------
  enum class Code {
    eof_list, eof_object, eof_string, eof_value, expected_colon, expected_list_comma_or_end,
    expected_object_comma_or_end, expected_ident, expected_value, invalid_escape,
    invalid_number, number_out_of_range, invalid_unicode, control_character, key_must_be_string,
    lone_leading_surrogate, trailing_comma, trailing_characters, unexpected_end_of_hex_escape,
    recursion_limit,
  };
  // A syntax fault at the current position (after what was consumed).
  bool fail_here(Code code);
  // A syntax fault at the byte ahead.
  bool fail_peek(Code code);
  // A data fault; its position is set later by `fix_position`.
  bool fail_data(std::string description);
  // Gives a data fault without a position the current position.
  void fix_position();

  // ---- path of the member being read -----------------------------------------
  void push_key(std::string_view key) { path_.push_back(Segment{std::string(key), -1}); }
  void push_index(std::size_t index) { path_.push_back(Segment{{}, static_cast<long long>(index)}); }
  void pop() { path_.pop_back(); }

 private:
  struct Segment {
    std::string key;
    long long index;  // -1 for a key
  };
  void set_error(ReadError::Category category, std::string description, std::size_t at_index,
                 bool positioned);
  std::string path_text() const;
  bool parse_hex4(std::uint16_t& out);
  bool parse_escape(std::string& out);
  std::optional<Unexpected> read_unexpected();

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_left_ = 128;
  std::vector<Segment> path_;
  std::optional<ReadError> error_;
};

// The text of an error code ("EOF while parsing a value", "trailing characters", ...).
std::string_view code_text(Reader::Code code);
// A float as the messages write it: shortest form, "1.0" for whole numbers, "1e20" for large ones.
std::string format_float(double value);

}  // namespace relay::json
