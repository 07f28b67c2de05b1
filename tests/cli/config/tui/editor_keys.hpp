#pragma once
// Key events for driving the editor in tests.

#include <string_view>
#include <vector>

#include "platform/terminal.hpp"
#include "util/utf8.hpp"

namespace relay::cli::config::tui::testing {

using platform::KeyCode;
using platform::KeyEvent;

inline KeyEvent key(KeyCode code) { return KeyEvent::key(code); }
inline KeyEvent ch(char32_t c) { return KeyEvent::character(c); }
inline KeyEvent ctrl(char32_t c) { return KeyEvent::character(c, platform::Modifiers{.ctrl = true}); }

inline void add_keys(std::vector<KeyEvent>& out, KeyEvent k) { out.push_back(k); }
inline void add_keys(std::vector<KeyEvent>& out, const std::vector<KeyEvent>& ks) { out.insert(out.end(), ks.begin(), ks.end()); }
// Typed text: one character key per code point.
inline void add_keys(std::vector<KeyEvent>& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) out.push_back(ch(util::utf8_next(text, pos)));
}
inline void add_keys(std::vector<KeyEvent>& out, const char* text) { add_keys(out, std::string_view(text)); }

template <class... Parts>
std::vector<KeyEvent> keys(const Parts&... parts) {
  std::vector<KeyEvent> out;
  (add_keys(out, parts), ...);
  return out;
}

// `k` pressed `n` times.
inline std::vector<KeyEvent> times(int n, KeyEvent k) { return std::vector<KeyEvent>(static_cast<std::size_t>(n), k); }

}  // namespace relay::cli::config::tui::testing
