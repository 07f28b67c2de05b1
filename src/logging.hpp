#pragma once
// Structured logging to standard error.
//
// An event has a level, a target (the module path of the code that logs, e.g.
// "quorvane_relay::server"), a message and named fields. Which events are
// written is decided by the filter installed once at start-up (RUST_LOG
// grammar). Values are written with control characters escaped, so nothing
// logged can forge a line.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"

namespace relay::log {

enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

// A parsed filter: directives "level", "target", "target=level", separated by commas.
class Filter {
 public:
  // Parses RUST_LOG text; an error when any directive is not valid. Levels are
  // off, error, warn, info, debug, trace (any letter case) or 0 to 5; a bare
  // target passes every level of it. The empty text is valid and passes nothing.
  static Result<Filter> parse(std::string_view text);
  // Passes every event at `level` or more severe, whatever its target.
  static Filter at_least(Level level);

  // The directive with the longest target that prefixes `target` decides;
  // with none, the event is not written.
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    std::uint8_t max;    // 0 = off, else the most verbose level that passes
  };
  void add(Directive d);
  std::vector<Directive> directives_;  // sorted: longest target first
};

// Installs the filter and the output style for the whole process; only the
// first call has an effect. Before it, nothing is written.
void init(Filter filter, bool color);

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one event (call through the macros so disabled events cost nothing).
// `spans` is the rendered context of enclosing spans ("request{method=GET}"), or empty.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}, std::string_view spans = {});

// The line `emit` writes for an event at `time`, line feed included:
// "2025-01-31T08:15:02.123456Z  INFO spans: target: message name=value".
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, std::string_view spans, bool color);

}  // namespace relay::log

#define RELAY_LOG(level, target, message, ...)                                        \
  do {                                                                                \
    if (::relay::log::enabled(level, target))                                         \
      ::relay::log::emit(level, target, message, {__VA_ARGS__});                      \
  } while (0)
#define RELAY_ERROR(target, message, ...) RELAY_LOG(::relay::log::Level::error, target, message, __VA_ARGS__)
#define RELAY_WARN(target, message, ...) RELAY_LOG(::relay::log::Level::warn, target, message, __VA_ARGS__)
#define RELAY_INFO(target, message, ...) RELAY_LOG(::relay::log::Level::info, target, message, __VA_ARGS__)
#define RELAY_DEBUG(target, message, ...) RELAY_LOG(::relay::log::Level::debug, target, message, __VA_ARGS__)
#define RELAY_TRACE(target, message, ...) RELAY_LOG(::relay::log::Level::trace, target, message, __VA_ARGS__)
