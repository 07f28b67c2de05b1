#pragma once
// Declarative binding of typed records to JSON, on top of the strict reader.
//
// A record type declares its members once, in declaration order:
//
//   template <> struct relay::json::Binding<ServerConfig> {
//     static constexpr std::string_view name = "ServerConfig";
//     static constexpr auto members = std::tuple{
//         json::member("host", &ServerConfig::host),
//         json::member("port", &ServerConfig::port)};
//     // optional: static constexpr bool deny_unknown = true;   (refuse unknown members)
//     // optional: static ServerConfig start();                 (values of missing members)
//     // optional: static std::optional<std::string> check(const ServerConfig&);
//   };
//
// Reading then accepts the record as an object or as an array of its member
// values in declaration order; a missing member keeps its value in `start()`
// (the default-constructed record unless given), `json::required` members
// must be present, a repeated member is refused, null is taken only by
// std::optional members. Writing emits every member in declaration order.
//
// Enumerations written as texts declare `variants` instead:
//
//   template <> struct relay::json::Binding<AgentKind> {
//     static constexpr std::string_view name = "AgentKind";
//     static constexpr auto variants = std::array{json::Variant<AgentKind>{"opencode", AgentKind::Opencode}, ...};
//     // optional: static constexpr AgentKind fallback = ...;  (any other text reads as this value)
//     // optional: static constexpr std::string_view expected = "...";  (a value that is no string fails
//     //           with "invalid type: ..., expected {expected}" instead of "expected value")
//   };
//
// Any type can instead provide `static bool read(Reader&, T&)` and
// `static Value write(const T&)` for a form of its own.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "json/reader.hpp"

namespace relay::json {

template <class T>
struct Binding;

template <class C, class M>
struct Member {
  std::string_view name;
  M C::*ptr;
  bool required;
};

// A member that takes its start value when missing.
template <class C, class M>
constexpr Member<C, M> member(std::string_view name, M C::*ptr) {
  return {name, ptr, false};
}
// A member without which the record is refused ("missing field `name`").
template <class C, class M>
constexpr Member<C, M> required(std::string_view name, M C::*ptr) {
  return {name, ptr, true};
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class T>
concept RecordType = requires {
  Binding<T>::name;
  Binding<T>::members;
};
template <class T>
concept EnumType = requires { Binding<T>::variants; };
template <class T>
concept CustomType = requires(Reader& r, T& v) {
  { Binding<T>::read(r, v) } -> std::same_as<bool>;
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// The text of an enumeration value; empty for a value the binding does not name.
template <EnumType E>
std::string_view enum_name(E value) {
  for (const auto& v : Binding<E>::variants)
    if (v.value == value) return v.name;
  return {};
}

// The value a text names exactly (case-sensitive), or none.
template <EnumType E>
std::optional<E> enum_value(std::string_view text) {
  for (const auto& v : Binding<E>::variants)
    if (v.name == text) return v.value;
  return std::nullopt;
}

// ---- reading -----------------------------------------------------------------

template <class T>
bool read(Reader& r, T& out);

namespace detail {

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else static_assert(sizeof(T) == 0, "unsupported integer width");
}

template <class T>
bool read_integer(Reader& r, T& out) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  bool ok;
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    Reader::Number n;
    if (!r.parse_number(n)) return false;
    using L = std::numeric_limits<T>;
    if (n.kind == Reader::Number::Kind::f64) {
      ok = r.fail_data(fmt::format("invalid type: floating point `{}`, expected {}", format_float(n.f),
                                   integer_name<T>()));
    } else if (n.kind == Reader::Number::Kind::u64) {
      ok = n.u <= static_cast<std::uint64_t>(L::max());
      if (ok) out = static_cast<T>(n.u);
      else r.fail_data(fmt::format("invalid value: integer `{}`, expected {}", n.u, integer_name<T>()));
    } else {
      ok = L::is_signed && n.i >= static_cast<std::int64_t>(L::min());
      if (ok) out = static_cast<T>(n.i);
      else r.fail_data(fmt::format("invalid value: integer `{}`, expected {}", n.i, integer_name<T>()));
    }
  } else {
    ok = r.fail_invalid_type(integer_name<T>());
  }
  if (!ok) r.fix_position();
  return ok;
}

// The nearest T to a finite double; beyond T's range that is an infinity
// (a plain cast of such a value would be undefined).
template <class T>
T narrow_float(double value) {
  if constexpr (std::is_same_v<T, double>) {
    return value;
  } else {
    using L = std::numeric_limits<T>;
    // Half a unit in the last place above T's largest value rounds to infinity.
    const double overflow = static_cast<double>(L::max()) + std::ldexp(1.0, L::max_exponent - L::digits - 1);
    if (std::fabs(value) >= overflow) return value > 0 ? L::infinity() : -L::infinity();
    return static_cast<T>(value);
  }
}

template <class T>
bool read_float(Reader& r, T& out) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  bool ok;
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    Reader::Number n;
    ok = r.parse_number(n);
    if (ok) {
      if (n.kind == Reader::Number::Kind::u64) out = static_cast<T>(n.u);
      else if (n.kind == Reader::Number::Kind::i64) out = static_cast<T>(n.i);
      else out = narrow_float<T>(n.f);
    }
  } else {
    ok = r.fail_invalid_type(std::is_same_v<T, float> ? "f32" : "f64");
  }
  if (!ok) r.fix_position();
  return ok;
}

bool read_bool(Reader& r, bool& out);
bool read_string(Reader& r, std::string& out, std::string_view expected);
bool read_path(Reader& r, std::filesystem::path& out);

// Reads a list, each element by `element(r, values)` (which may leave it out);
// a value that is not a list fails, and so does the first element that fails.
template <class T, class Element>
bool read_list(Reader& r, std::vector<T>& out, Element element) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  if (*c != '[') {
    r.fail_invalid_type("a sequence");
    r.fix_position();
    return false;
  }
  if (!r.enter()) return false;
  r.eat();
  std::vector<T> values;
  bool first = true;
  bool ok = true;
  for (std::size_t i = 0;; ++i) {
    auto next = r.next_element(first);
    if (next == Reader::Next::failed) {
      ok = false;
      break;
    }
    if (next == Reader::Next::end) break;
    r.push_index(i);
    ok = element(r, values);
    r.pop();
    if (!ok) break;
  }
  r.leave();
  bool closed = r.end_array(ok);
  if (!ok) {
    r.fix_position();
    return false;
  }
  if (!closed) return false;
  out = std::move(values);
  return true;
}

template <class T>
bool read_vector(Reader& r, std::vector<T>& out) {
  return read_list(r, out, [](Reader& r, std::vector<T>& values) {
    T value{};
    if (!read(r, value)) return false;
    values.push_back(std::move(value));
    return true;
  });
}

template <class T>
bool read_optional(Reader& r, std::optional<T>& out) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  if (*c == 'n') {
    r.eat();
    if (!r.parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  T value{};
  if (!read(r, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
T record_start() {
  if constexpr (requires { Binding<T>::start(); }) return Binding<T>::start();
  else return T{};
}

template <class T>
constexpr bool record_denies_unknown() {
  if constexpr (requires { Binding<T>::deny_unknown; }) return Binding<T>::deny_unknown;
  else return false;
}

template <class T>
constexpr std::size_t member_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Binding<T>::members)>>;
}

template <class T>
constexpr auto member_names() {
  return std::apply(
      [](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; },
      Binding<T>::members);
}

// Reads member `index` of the record into `value`.
template <class T>
bool read_member(Reader& r, T& value, std::size_t index) {
  bool ok = false;
  std::size_t i = 0;
  std::apply([&](const auto&... m) { ((i++ == index ? (ok = read(r, value.*(m.ptr)), 0) : 0), ...); },
             Binding<T>::members);
  return ok;
}

template <class T>
bool record_check(Reader& r, const T& value) {
  if constexpr (requires { Binding<T>::check(value); }) {
    if (auto problem = Binding<T>::check(value)) return r.fail_data(std::move(*problem));
  }
  return true;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names);

template <class T>
bool visit_record_map(Reader& r, T& value) {
  static constexpr auto names = member_names<T>();
  static constexpr auto required = std::apply(
      [](const auto&... m) { return std::array<bool, sizeof...(m)>{m.required...}; }, Binding<T>::members);
  std::array<bool, names.size()> seen{};
  bool first = true;
  std::string key;
  while (true) {
    auto next = r.next_key(first, key);
    if (next == Reader::Next::failed) return false;
    if (next == Reader::Next::end) break;
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == key) index = i;
    if (index == names.size()) {
      if constexpr (record_denies_unknown<T>()) return r.fail_data(unknown_field(key, names));
      if (!r.parse_colon()) return false;
      r.push_key(key);
      bool ok = r.ignore_value();
      r.pop();
      if (!ok) return false;
      continue;
    }
    if (seen[index]) return r.fail_data(fmt::format("duplicate field `{}`", key));
    if (!r.parse_colon()) return false;
    r.push_key(key);
    bool ok = read_member(r, value, index);
    r.pop();
    if (!ok) return false;
    seen[index] = true;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (required[i] && !seen[i]) return r.fail_data(fmt::format("missing field `{}`", names[i]));
  return record_check(r, value);
}

template <class T>
bool visit_record_seq(Reader& r, T& value) {
  static constexpr auto names = member_names<T>();
  static constexpr auto required = std::apply(
      [](const auto&... m) { return std::array<bool, sizeof...(m)>{m.required...}; }, Binding<T>::members);
  bool first = true;
  bool ended = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!ended) {
      auto next = r.next_element(first);
      if (next == Reader::Next::failed) return false;
      if (next == Reader::Next::item) {
        r.push_index(i);
        bool ok = read_member(r, value, i);
        r.pop();
        if (!ok) return false;
        continue;
      }
      ended = true;
    }
    if (required[i])
      return r.fail_data(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                     Binding<T>::name, names.size(), names.size() == 1 ? "" : "s"));
  }
  return record_check(r, value);
}

template <class T>
bool read_record(Reader& r, T& out) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  T value = record_start<T>();
  bool ok;
  if (*c == '{' || *c == '[') {
    bool is_map = *c == '{';
    if (!r.enter()) return false;
    r.eat();
    ok = is_map ? visit_record_map(r, value) : visit_record_seq(r, value);
    r.leave();
    bool closed = is_map ? r.end_object(ok) : r.end_array(ok);
    if (ok && !closed) return false;
  } else {
    ok = r.fail_invalid_type(fmt::format("struct {}", Binding<T>::name));
  }
  if (!ok) {
    r.fix_position();
    return false;
  }
  out = std::move(value);
  return true;
}

template <class T>
std::string variant_list() {
  std::vector<std::string_view> names;
  for (const auto& v : Binding<T>::variants) names.push_back(v.name);
  return one_of(names);
}

template <class T>
bool read_enum(Reader& r, T& out) {
  std::string text;
  if constexpr (requires { Binding<T>::expected; }) {
    if (!read_string(r, text, Binding<T>::expected)) return false;
  } else {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek(Reader::Code::eof_value);
    if (*c != '"') return r.fail_peek(Reader::Code::expected_value);
    r.eat();
    if (!r.parse_string(text)) return false;
  }
  if (auto value = enum_value<T>(text)) {
    out = *value;
    return true;
  }
  if constexpr (requires { Binding<T>::fallback; }) {
    out = Binding<T>::fallback;
    return true;
  } else {
    return r.fail_data(fmt::format("unknown variant `{}`, expected {}", text, variant_list<T>()));
  }
}

}  // namespace detail

// Reads one value of type T where the reader stands.
template <class T>
bool read(Reader& r, T& out) {
  if constexpr (CustomType<T>) return Binding<T>::read(r, out);
  else if constexpr (RecordType<T>) return detail::read_record(r, out);
  else if constexpr (EnumType<T>) return detail::read_enum(r, out);
  else if constexpr (std::is_same_v<T, bool>) return detail::read_bool(r, out);
  else if constexpr (std::is_same_v<T, std::string>) return detail::read_string(r, out, "a string");
  else if constexpr (std::is_same_v<T, std::filesystem::path>) return detail::read_path(r, out);
  else if constexpr (std::is_integral_v<T>) return detail::read_integer(r, out);
  else if constexpr (std::is_floating_point_v<T>) return detail::read_float(r, out);
  else if constexpr (is_vector<T>::value) return detail::read_vector(r, out);
  else if constexpr (is_optional<T>::value) return detail::read_optional(r, out);
  else if constexpr (std::is_same_v<T, Value>) return r.parse_value(out);
  else static_assert(sizeof(T) == 0, "no JSON binding for this type");
}

// Reads a whole text as T: one value, then nothing but white space.
template <class T>
std::expected<T, ReadError> from_text(std::string_view text) {
  Reader r(text);
  T value{};
  if (!read(r, value) || !r.end_of_text()) return std::unexpected(r.take_error());
  return value;
}

// Reads the first value of a text as T; whatever follows it is not examined.
template <class T>
std::expected<T, ReadError> from_prefix(std::string_view text) {
  Reader r(text);
  T value{};
  if (!read(r, value)) return std::unexpected(r.take_error());
  return value;
}

// The reader's message as an error value.
inline Error to_error(const ReadError& e) { return Error(e.message()); }

// ---- writing -------------------------------------------------------------------

// Collects the first failure of a write (only paths that are not valid UTF-8 fail).
struct WriteState {
  std::optional<Error> error;
};

template <class T>
Value write(const T& value, WriteState& state);

Value write_path(const std::filesystem::path& path, WriteState& state);
Value write_float(float value);

template <class T>
Value write(const T& value, WriteState& state) {
  if constexpr (requires { Binding<T>::write(value); }) {
    return Binding<T>::write(value);
  } else if constexpr (RecordType<T>) {
    Value out = Value::object();
    std::apply([&](const auto&... m) { ((out[std::string(m.name)] = write(value.*(m.ptr), state)), ...); },
               Binding<T>::members);
    return out;
  } else if constexpr (EnumType<T>) {
    for (const auto& v : Binding<T>::variants)
      if (v.value == value) return std::string(v.name);
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return write_path(value, state);
  } else if constexpr (std::is_same_v<T, float>) {
    return write_float(value);
  } else if constexpr (is_vector<T>::value) {
    Value out = Value::array();
    for (const auto& item : value) out.push_back(write(item, state));
    return out;
  } else if constexpr (is_optional<T>::value) {
    return value ? write(*value, state) : Value(nullptr);
  } else {
    return Value(value);
  }
}

// The JSON value of `value`, or "path contains invalid UTF-8 characters".
template <class T>
Result<Value> to_value(const T& value) {
  WriteState state;
  Value out = write(value, state);
  if (state.error) return std::unexpected(std::move(*state.error));
  return out;
}

// Compact text for the wire.
std::string to_compact(const Value& value);
// Indented text (two spaces per level, no final line feed) for files and command output.
std::string to_pretty(const Value& value);

}  // namespace relay::json
