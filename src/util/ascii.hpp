#pragma once
// Letter case of ASCII text, as protocols compare names: other bytes,
// non-ASCII included, are left as they are.

#include <string>
#include <string_view>

namespace relay::util {

// The text with 'A' to 'Z' made lower case.
std::string to_lower_ascii(std::string_view text);

// True when the texts differ at most in the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace relay::util
