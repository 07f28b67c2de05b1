#pragma once
// Readable failure output for terminal events in tests.

#include <cstdint>
#include <ostream>

#include "platform/terminal_keys.hpp"

namespace relay::platform {

inline void PrintTo(const KeyEvent& k, std::ostream* os) {
  *os << "KeyEvent{code " << static_cast<int>(k.code) << ", ch U+" << std::hex
      << static_cast<std::uint32_t>(k.ch) << std::dec << ", F" << static_cast<int>(k.f)
      << (k.mods.shift ? ", shift" : "") << (k.mods.ctrl ? ", ctrl" : "") << (k.mods.alt ? ", alt" : "")
      << ", kind " << static_cast<int>(k.kind) << "}";
}

inline void PrintTo(const ResizeEvent&, std::ostream* os) { *os << "ResizeEvent"; }

}  // namespace relay::platform
