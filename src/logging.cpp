#include "logging.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/time.hpp"

#ifndef _WIN32
#include <cerrno>
#include <unistd.h>
#endif

namespace relay::log {
namespace {

struct State {
  Filter filter;
  bool color;
};

std::atomic<const State*> g_state{nullptr};
std::once_flag g_init_once;
std::mutex g_write_mutex;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// 0 (off) to 5 (trace), or none when `text` names no level.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (ieq(text, names[i])) return i;
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return std::uint8_t(text[0] - '0');
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the well-formed UTF-8 sequence at the start of `s` and its code
// point, or 0 when it is not well-formed.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = char32_t(c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    cp = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    cp = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Appends `text` with every character that a terminal or a line-based reader
// would act on written as an escape; bytes that are not UTF-8 become \xHH.
void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(text, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
}


void write_stderr(std::string_view line) {
  std::lock_guard lock(g_write_mutex);
#ifdef _WIN32
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
#else
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
#endif
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;

    if (auto level = parse_level(directive)) {
      filter.add({"", *level});
      continue;
    }
    std::size_t eq = directive.find('=');
    std::string_view target = directive.substr(0, eq);
    if (!valid_target(target)) return fail(fmt::format("invalid filter directive: {}", directive));
    std::uint8_t max = 5;
    if (eq != std::string_view::npos && eq + 1 < directive.size()) {
      auto level = parse_level(directive.substr(eq + 1));
      if (!level) return fail(fmt::format("invalid filter directive: {}", directive));
      max = *level;
    }
    filter.add({std::string(target), max});
  }
  return filter;
}

Filter Filter::at_least(Level level) {
  Filter filter;
  filter.add({"", static_cast<std::uint8_t>(level)});
  return filter;
}

void Filter::add(Directive d) {
  // A later directive for the same target replaces the earlier one.
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& x) { return x.target == d.target; });
  if (same != directives_.end()) {
    same->max = d.max;
    return;
  }
  auto pos = std::find_if(directives_.begin(), directives_.end(),
                          [&](const Directive& x) { return x.target.size() < d.target.size(); });
  directives_.insert(pos, std::move(d));
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return static_cast<std::uint8_t>(level) <= d.max;
  }
  return false;
}

void init(Filter filter, bool color) {
  std::call_once(g_init_once, [&] {
    // Lives until the process ends: events may be logged from any thread up to then.
    g_state.store(new State{std::move(filter), color}, std::memory_order_release);
  });
}

bool enabled(Level level, std::string_view target) {
  const State* state = g_state.load(std::memory_order_acquire);
  return state != nullptr && state->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
          std::string_view spans) {
  const State* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr) return;
  write_stderr(format_line(std::chrono::system_clock::now(), level, target, message,
                           std::span<const Field>(fields.begin(), fields.size()), spans, state->color));
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, std::string_view spans,
                        bool color) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  auto styled = [&](std::string_view style, auto&& write) {
    if (color) out += style;
    write();
    if (color) out += kReset;
  };

  styled(kDim, [&] {
    out += util::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(time),
                                util::TimeStyle::z_micros);
  });
  out += ' ';
  styled(level_color(level), [&] { out += fmt::format("{:>5}", level_name(level)); });
  out += ' ';
  if (!spans.empty()) {
    append_escaped(out, spans);
    out += ": ";
  }
  styled(kDim, [&] {
    append_escaped(out, target);
    out += ':';
  });
  out += ' ';
  append_escaped(out, message);
  for (const Field& f : fields) {
    out += ' ';
    styled(kItalic, [&] { append_escaped(out, f.name); });
    styled(kDim, [&] { out += '='; });
    append_escaped(out, f.value);
  }
  out += '\n';
  return out;
}

}  // namespace relay::log
