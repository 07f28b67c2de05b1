#pragma once
// Bound records (json/bind.hpp) written straight into compact text, in the
// form json::write gives them, without building a tree of values first: a
// large answer is then held once, as its text, while it is written.

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/bind.hpp"
#include "json/writer.hpp"

namespace relay::json {

template <class T>
void write_bound(Writer& w, const T& value) {
  if constexpr (requires { Binding<T>::write(value); }) {
    w.value(Binding<T>::write(value));
  } else if constexpr (RecordType<T>) {
    w.begin_object();
    std::apply([&](const auto&... m) { ((w.key(m.name), write_bound(w, value.*(m.ptr))), ...); },
               Binding<T>::members);
    w.end_object();
  } else if constexpr (EnumType<T>) {
    const std::string_view name = enum_name(value);
    if (name.empty()) w.null();
    else w.string(name);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    w.path(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.value(write_float(value));
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& item : value) write_bound(w, item);
    w.end_array();
  } else if constexpr (is_optional<T>::value) {
    if (value) write_bound(w, *value);
    else w.null();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::integral<T>) {
    w.number(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else {
    w.value(Value(value));
  }
}

// The compact text of a bound value, `reserve` bytes set aside first; a text
// that is not valid UTF-8 is written as json::write and a lossy dump would
// write it (each invalid sequence replaced).
template <class T>
std::string bound_text(const T& value, std::size_t reserve = 128) {
  std::string out;
  out.reserve(reserve);
  Writer w(out);
  write_bound(w, value);
  if (w.ok()) return out;
  out.clear();
  out.shrink_to_fit();
  WriteState state;
  return write(value, state).dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace relay::json
