#pragma once
// Shortening texts for messages and logs.

#include <cstddef>
#include <string>
#include <string_view>

namespace relay::text {

// `text` when it has at most `max_chars` code points; otherwise its first
// `max_chars` code points followed by "...". Never cuts inside a code point.
std::string truncate_str(std::string_view text, std::size_t max_chars);

}  // namespace relay::text
