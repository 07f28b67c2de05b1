#include "platform/terminal_keys.hpp"

#define NCURSES_NOMACROS
#include <ncursesw/curses.h>

namespace relay::platform {
namespace {

std::optional<TerminalEvent> decode_function_key(std::uint32_t code) {
  using K = KeyCode;
  const Modifiers shift{.shift = true};
  switch (code) {
    case KEY_RESIZE: return ResizeEvent{};
    case KEY_BTAB: return KeyEvent::key(K::BackTab, shift);
    case KEY_ENTER: return KeyEvent::key(K::Enter);
    case KEY_BACKSPACE: return KeyEvent::key(K::Backspace);
    case KEY_DC: return KeyEvent::key(K::Delete);
    case KEY_SDC: return KeyEvent::key(K::Delete, shift);
    case KEY_IC: return KeyEvent::key(K::Insert);
    case KEY_SIC: return KeyEvent::key(K::Insert, shift);
    case KEY_UP: return KeyEvent::key(K::Up);
    case KEY_SR: return KeyEvent::key(K::Up, shift);
    case KEY_DOWN: return KeyEvent::key(K::Down);
    case KEY_SF: return KeyEvent::key(K::Down, shift);
    case KEY_LEFT: return KeyEvent::key(K::Left);
    case KEY_SLEFT: return KeyEvent::key(K::Left, shift);
    case KEY_RIGHT: return KeyEvent::key(K::Right);
    case KEY_SRIGHT: return KeyEvent::key(K::Right, shift);
    case KEY_HOME: return KeyEvent::key(K::Home);
    case KEY_SHOME: return KeyEvent::key(K::Home, shift);
    case KEY_END: return KeyEvent::key(K::End);
    case KEY_SEND: return KeyEvent::key(K::End, shift);
    case KEY_PPAGE: return KeyEvent::key(K::PageUp);
    case KEY_SPREVIOUS: return KeyEvent::key(K::PageUp, shift);
    case KEY_NPAGE: return KeyEvent::key(K::PageDown);
    case KEY_SNEXT: return KeyEvent::key(K::PageDown, shift);
    default: break;
  }
  if (code >= static_cast<std::uint32_t>(KEY_F(1)) && code <= static_cast<std::uint32_t>(KEY_F(63))) {
    return KeyEvent::function(static_cast<std::uint8_t>(code - KEY_F0));
  }
  return std::nullopt;
}

}  // namespace

std::optional<TerminalEvent> decode_key(RawKey key) {
  if (key.function_key) return decode_function_key(key.code);
  const std::uint32_t c = key.code;
  switch (c) {
    case 9: return KeyEvent::key(KeyCode::Tab);
    case 10:
    case 13: return KeyEvent::key(KeyCode::Enter);
    case 8:
    case 127: return KeyEvent::key(KeyCode::Backspace);
    case kEscCode: return KeyEvent::key(KeyCode::Esc);
    default: break;
  }
  if (c >= 1 && c <= 26) return KeyEvent::character(U'a' + (c - 1), Modifiers{.ctrl = true});
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return std::nullopt;  // other C0 and the C1 controls
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return KeyEvent::character(static_cast<char32_t>(c));
}

std::optional<TerminalEvent> decode_escape(std::optional<RawKey> next) {
  if (!next) return KeyEvent::key(KeyCode::Esc);
  auto event = decode_key(*next);
  if (!event) return std::nullopt;
  if (auto* key = std::get_if<KeyEvent>(&*event)) key->mods.alt = true;
  return event;
}

}  // namespace relay::platform
