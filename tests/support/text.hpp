#pragma once
// Small helpers for what tests read back: logs, answers.

#include <cstddef>
#include <string_view>

namespace relay::testing {

// How many times `what` (not empty) appears in `text`, overlaps included.
inline std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace relay::testing
