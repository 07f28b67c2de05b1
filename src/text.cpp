#include "text.hpp"

#include "util/utf8.hpp"

namespace relay::text {

std::string truncate_str(std::string_view text, std::size_t max_chars) {
  const std::size_t cut = util::utf8_prefix_bytes(text, max_chars);
  if (cut == text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace relay::text
