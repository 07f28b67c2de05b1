#pragma once
// Reading objects member by member, for peers whose JSON is looser than the
// program's own records (json/bind.hpp): each member says how its value is
// read, members come in any order, unknown ones are skipped, and the lenient
// readers keep a default where a value does not fit its type.
//
//   return json::read_object(r, "Implementation", json::req("name", json::into(out.name)),
//                            json::opt("title", json::lenient(out.title)));
//
// Unions are read in two passes: the value is passed whole (its text kept),
// then read again once its kind is known. A fault found in such a value is
// placed at its end, where the first pass left the reader (`fail_after`).

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/bind.hpp"
#include "json/reader.hpp"

namespace relay::json {

// One member of an object: its name, whether it must be present, and how its value is read.
template <class F>
struct Field {
  std::string_view name;
  bool required;
  F read;  // bool(Reader&), on the reader standing at the member's value
};
// A member without which the object is refused ("missing field `name`").
template <class F>
Field<F> req(std::string_view name, F read) {
  return {name, true, std::move(read)};
}
// A member that may be absent.
template <class F>
Field<F> opt(std::string_view name, F read) {
  return {name, false, std::move(read)};
}

// Fails `r` with a fault of a value it has already passed; always false.
bool fail_after(Reader& r, std::string description);

// Reads an object whose members are matched by name, in any order. Unknown
// members are skipped, a repeated known member and a missing required one
// fail, and any other value fails with "invalid type: ..., expected struct {what}".
template <class... F>
bool read_object(Reader& r, std::string_view what, Field<F>... fields) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  if (*c != '{') {
    r.fail_invalid_type(fmt::format("struct {}", what));
    r.fix_position();
    return false;
  }
  if (!r.enter()) return false;
  r.eat();
  constexpr std::size_t n = sizeof...(F);
  const std::array<std::string_view, n> names{fields.name...};
  const std::array<bool, n> required{fields.required...};
  std::array<bool, n> seen{};
  bool ok = true;
  bool first = true;
  std::string key;
  while (ok) {
    auto next = r.next_key(first, key);
    if (next == Reader::Next::failed) ok = false;
    if (next != Reader::Next::item) break;
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i)
      if (names[i] == key) index = i;
    if (index < n && seen[index]) {
      ok = r.fail_data(fmt::format("duplicate field `{}`", key));
      break;
    }
    if (!r.parse_colon()) {
      ok = false;
      break;
    }
    r.push_key(key);
    if (index == n) {
      ok = r.ignore_value();
    } else {
      std::size_t i = 0;
      ((i++ == index ? (ok = fields.read(r), 0) : 0), ...);
      seen[index] = true;
    }
    r.pop();
  }
  for (std::size_t i = 0; ok && i < n; ++i)
    if (required[i] && !seen[i]) ok = r.fail_data(fmt::format("missing field `{}`", names[i]));
  r.leave();
  bool closed = r.end_object(ok);
  if (!ok) {
    r.fix_position();
    return false;
  }
  return closed;
}

// ---- how a member's value is read ----------------------------------------------------

// Strictly as its type.
template <class T>
auto into(T& out) {
  return [&out](Reader& r) { return json::read(r, out); };
}

// A text that is not kept (content bytes the program does not use).
inline auto dropped_text() {
  return [](Reader& r) {
    std::string scratch;
    return json::read(r, scratch);
  };
}

// Its exact text, to be read once its record's kind is known.
inline auto raw_text(std::string_view& out) {
  return [&out](Reader& r) { return r.raw_value(out); };
}

// A T read from `text`, a whole value already passed; none when it does not fit.
template <class T>
std::optional<T> fitting(std::string_view text) {
  Reader sub(text);
  T value{};
  if (!json::read(sub, value)) return std::nullopt;
  return value;
}

// As its type, keeping the default when the value does not fit; only a value that is not JSON fails.
template <class T>
auto lenient(T& out) {
  return [&out](Reader& r) {
    std::string_view text;
    if (!r.raw_value(text)) return false;
    if (auto value = fitting<T>(text)) out = std::move(*value);
    return true;
  };
}

// A list whose entries that do not fit are left out; a value that is not a list fails.
template <class T>
bool read_skipping(Reader& r, std::vector<T>& out) {
  return detail::read_list(r, out, [](Reader& r, std::vector<T>& values) {
    std::string_view text;
    if (!r.raw_value(text)) return false;
    if (auto value = fitting<T>(text)) values.push_back(std::move(*value));
    return true;
  });
}

namespace detail {
template <class List>
struct ListOf {
  using type = List;
};
template <class T>
struct ListOf<std::optional<std::vector<T>>> {
  using type = std::vector<T>;
};
}  // namespace detail

// A list (`std::vector<T>`, or an optional one) whose entries that do not fit
// are left out; left at its default when the value is not a list (null too).
template <class List>
auto lenient_list(List& out) {
  return [&out](Reader& r) {
    std::string_view text;
    if (!r.raw_value(text)) return false;
    Reader sub(text);
    typename detail::ListOf<List>::type values;
    if (read_skipping(sub, values)) out = std::move(values);
    return true;
  };
}

// A member in three states: absent (untouched), null (an empty inner value),
// or a T; a value that is neither null nor a T counts as absent.
template <class T>
auto sent(std::optional<std::optional<T>>& out) {
  return [&out](Reader& r) {
    std::string_view text;
    if (!r.raw_value(text)) return false;
    if (text == "null") out = std::optional<T>();
    else if (auto value = fitting<T>(text)) out = std::optional<T>(std::move(*value));
    return true;
  };
}

// ---- unions ----------------------------------------------------------------------------

// The tag member `tag` of an object text that `r` has already passed: read as a
// text ("invalid type: ..., expected {expected}"); missing or repeated, it fails.
bool tag_of(Reader& r, std::string_view text, std::string_view tag, std::string& kind,
            std::string_view expected = "a string");

// An object tagged by member `tag`: its whole text and its tag. The value ahead
// must be an object; else "invalid type: ..., expected {what}".
bool read_tagged(Reader& r, std::string_view tag, std::string_view what, std::string_view& text, std::string& kind);

// "unknown variant `{kind}`, expected ..." for a union `r` has already passed.
bool unknown_variant(Reader& r, std::string_view kind, std::span<const std::string_view> names);

// Reads `out` from `text`, a value `r` has already passed; a fault is placed after it.
template <class T>
bool reread(Reader& r, std::string_view text, T& out) {
  Reader sub(text);
  if (json::read(sub, out)) return true;
  return fail_after(r, sub.error().description);
}

}  // namespace relay::json
