// Record binding on any text, for a table of record types: the program's
// settings records and records that use every form a binding offers. What a
// type accepts, written and read again, gives the same record; a refusal
// carries a description.
#include <cmath>
#include <filesystem>

#include "check.hpp"
#include "config/json_binding.hpp"
#include "json/bind.hpp"
#include "json/time.hpp"
#include "plugins/hue/types.hpp"

namespace fuzzing {

enum class Colour { red, green, blue };

struct Inner {
  std::uint8_t small = 0;
  std::int16_t signed_small = 0;
  std::optional<std::string> note;
  bool operator==(const Inner&) const = default;
};

// Every kind of member a binding reads.
struct Everything {
  std::string name;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
  std::filesystem::path path;
  std::vector<Inner> items;
  std::optional<Colour> colour;
  relay::json::Value any;
  std::optional<std::vector<std::string>> words;
  std::optional<relay::util::UtcTime> at;
  bool operator==(const Everything&) const = default;
};

// Unknown members refused, a check after reading, values of missing members given.
struct Strict {
  std::int64_t id = 0;
  std::string label = "none";
  bool operator==(const Strict&) const = default;
};

}  // namespace fuzzing

namespace relay::json {

template <>
struct Binding<fuzzing::Colour> {
  static constexpr std::string_view name = "Colour";
  static constexpr std::array variants{Variant<fuzzing::Colour>{"red", fuzzing::Colour::red},
                                       Variant<fuzzing::Colour>{"green", fuzzing::Colour::green},
                                       Variant<fuzzing::Colour>{"blue", fuzzing::Colour::blue}};
};
template <>
struct Binding<fuzzing::Inner> {
  using T = fuzzing::Inner;
  static constexpr std::string_view name = "Inner";
  static constexpr auto members = std::tuple{required("small", &T::small), member("signed_small", &T::signed_small),
                                             member("note", &T::note)};
};
template <>
struct Binding<fuzzing::Everything> {
  using T = fuzzing::Everything;
  static constexpr std::string_view name = "Everything";
  static constexpr auto members = std::tuple{
      required("name", &T::name), member("u16", &T::u16), member("u32", &T::u32), member("u64", &T::u64),
      member("i8", &T::i8), member("i32", &T::i32), member("i64", &T::i64), member("f32", &T::f32),
      member("f64", &T::f64), member("flag", &T::flag), member("path", &T::path), member("items", &T::items),
      member("colour", &T::colour), member("any", &T::any), member("words", &T::words), member("at", &T::at)};
};
template <>
struct Binding<fuzzing::Strict> {
  using T = fuzzing::Strict;
  static constexpr std::string_view name = "Strict";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{required("id", &T::id), member("label", &T::label)};
  static T start() { return T{0, "start"}; }
  static std::optional<std::string> check(const T& value) {
    if (value.id < 0) return std::string("id must not be negative");
    return std::nullopt;
  }
};

}  // namespace relay::json

namespace {

bool finite_floats(const fuzzing::Everything& e) { return std::isfinite(e.f32) && std::isfinite(e.f64); }
template <class T>
bool finite_floats(const T&) {
  return true;
}

template <class T>
void round_trip(std::string_view text) {
  auto read = relay::json::from_text<T>(text);
  if (!read) {
    const relay::json::ReadError& e = read.error();
    FUZZ_CHECK(!e.description.empty(), "a refusal without a description");
    if (e.line == 0) FUZZ_CHECK(e.column == 0, "a column without a line");
    return;
  }
  // A float beyond f32's range reads as an infinity, which JSON cannot write.
  if (!finite_floats(*read)) return;
  auto value = relay::json::to_value(*read);
  FUZZ_CHECK(value.has_value(), "an accepted record cannot be written");
  auto again = relay::json::from_text<T>(relay::json::to_compact(*value));
  FUZZ_CHECK(again.has_value(), "a written record is refused");
  FUZZ_CHECK(*again == *read, "a written record reads back as another one");
}

using Reader = void (*)(std::string_view);
constexpr Reader kTypes[] = {
    round_trip<fuzzing::Everything>,
    round_trip<fuzzing::Strict>,
    round_trip<std::vector<fuzzing::Inner>>,
    round_trip<relay::config::Config>,
    round_trip<relay::config::ServerConfig>,
    round_trip<relay::config::FilesystemConfig>,
    round_trip<relay::config::OpenCodeAcpConfig>,
    round_trip<relay::config::DynamicConfig>,
    round_trip<relay::config::AudioConfig>,
    round_trip<relay::plugins::hue::ResourceLink>,
    round_trip<std::optional<relay::util::UtcTime>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the type; the rest is the text.
  const std::size_t type = data[0] % std::size(kTypes);
  kTypes[type](as_text(data + 1, size - 1));
  return 0;
}
