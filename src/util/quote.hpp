#pragma once
// Texts and paths as messages quote them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace relay::util {

// Between double quotes, with backslash, double quote and control characters escaped
// (`"C:\\Users\\me"`, `"a\"b"`, `"line\n"`).
std::string debug_quoted(std::string_view text);

// A path in the same quoted form, so every backslash of a Windows path shows doubled.
std::string debug_quoted(const std::filesystem::path& path);

// The same as the text form for a std::string, which converts to both of the above.
inline std::string debug_quoted(const std::string& text) { return debug_quoted(std::string_view(text)); }

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The words of `text`: the non-empty runs between Unicode white space, in order.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace relay::util
