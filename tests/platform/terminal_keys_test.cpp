#include <gtest/gtest.h>

#include "platform/terminal_keys.hpp"
#include "platform/print_events.hpp"

#define NCURSES_NOMACROS
#include <ncursesw/curses.h>

namespace relay::platform {
namespace {

using K = KeyCode;

KeyEvent key(K code, Modifiers mods = {}) { return KeyEvent::key(code, mods); }
KeyEvent ch(char32_t c, Modifiers mods = {}) { return KeyEvent::character(c, mods); }
RawKey fn(int code) { return {true, static_cast<std::uint32_t>(code)}; }
RawKey text(std::uint32_t code) { return {false, code}; }

constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kCtrl{.ctrl = true};
constexpr Modifiers kAlt{.alt = true};

TEST(TerminalKeys, DecodesTheTable) {
  struct Case {
    RawKey raw;
    std::optional<TerminalEvent> want;
  };
  const Case cases[] = {
      {text(9), key(K::Tab)},
      {fn(KEY_BTAB), key(K::BackTab, kShift)},
      {text(10), key(K::Enter)},
      {text(13), key(K::Enter)},
      {fn(KEY_ENTER), key(K::Enter)},
      {text(8), key(K::Backspace)},
      {text(127), key(K::Backspace)},
      {fn(KEY_BACKSPACE), key(K::Backspace)},
      {fn(KEY_DC), key(K::Delete)},
      {fn(KEY_IC), key(K::Insert)},
      {fn(KEY_UP), key(K::Up)},
      {fn(KEY_DOWN), key(K::Down)},
      {fn(KEY_LEFT), key(K::Left)},
      {fn(KEY_RIGHT), key(K::Right)},
      {fn(KEY_SLEFT), key(K::Left, kShift)},
      {fn(KEY_HOME), key(K::Home)},
      {fn(KEY_END), key(K::End)},
      {fn(KEY_PPAGE), key(K::PageUp)},
      {fn(KEY_NPAGE), key(K::PageDown)},
      {fn(KEY_F(1)), KeyEvent::function(1)},
      {fn(KEY_F(12)), KeyEvent::function(12)},
      {fn(KEY_RESIZE), ResizeEvent{}},
      {fn(KEY_MOUSE), std::nullopt},  // not a key the program knows: nothing to report
      {text(27), key(K::Esc)},
      {text(3), ch(U'c', kCtrl)},
      {text(1), ch(U'a', kCtrl)},
      {text(19), ch(U's', kCtrl)},
      {text(26), ch(U'z', kCtrl)},
      {text(0), std::nullopt},     // the other control codes never reach a text field
      {text(28), std::nullopt},
      {text(31), std::nullopt},
      {text(0x85), std::nullopt},  // C1
      {text(0x9B), std::nullopt},
      {text(0xD800), std::nullopt},
      {text(' '), ch(U' ')},
      {text('q'), ch(U'q')},
      {text('Q'), ch(U'Q')},
      {text(0xE9), ch(U'\u00E9')},
      {text(0xA0), ch(U'\u00A0')},
      {text(0x1F600), ch(U'\U0001F600')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.raw.function_key ? "key code " : "character ") << c.raw.code);
    EXPECT_EQ(decode_key(c.raw), c.want);
  }
}

TEST(TerminalKeys, EscapeAloneIsEscAndBeforeAKeyIsAlt) {
  EXPECT_EQ(decode_escape(std::nullopt), TerminalEvent(key(K::Esc)));
  EXPECT_EQ(decode_escape(text('x')), TerminalEvent(ch(U'x', kAlt)));
  EXPECT_EQ(decode_escape(fn(KEY_UP)), TerminalEvent(key(K::Up, kAlt)));
  EXPECT_EQ(decode_escape(text(27)), TerminalEvent(key(K::Esc, kAlt)));
  EXPECT_EQ(decode_escape(text(3)), TerminalEvent(ch(U'c', Modifiers{.ctrl = true, .alt = true})));
  EXPECT_EQ(decode_escape(text(30)), std::nullopt);
}

}  // namespace
}  // namespace relay::platform
