#pragma once
// A session title taken from the first prompt of a new session.

#include <optional>
#include <string>
#include <string_view>

namespace relay::plugins::opencode_acp::acp {

// The first non-empty line of `text` (white space trimmed), its words joined by
// single spaces: whole when it has at most 60 characters, otherwise whole words
// up to 59 characters (or the first 59 characters when the first word is
// longer) followed by "…". None when there is no such line or it begins with
// "/" (a command to the agent).
std::optional<std::string> title_of(std::string_view text);

}  // namespace relay::plugins::opencode_acp::acp
