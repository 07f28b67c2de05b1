#include "plugins/opencode_acp/acp/title.hpp"

#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace {
constexpr std::size_t kWholeTitle = 60;  // characters taken whole
constexpr std::size_t kCutTitle = 59;    // characters before the ellipsis
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
}  // namespace

std::optional<std::string> title_of(std::string_view text) {
  std::string_view line;
  while (line.empty() && !text.empty()) {
    auto end = text.find('\n');
    line = util::trim_unicode_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (line.empty() || line.front() == '/') return std::nullopt;

  auto words = util::split_unicode_space(line);
  std::string collapsed;
  for (auto word : words) {
    if (!collapsed.empty()) collapsed.push_back(' ');
    collapsed += word;
  }
  if (util::utf8_length(collapsed) <= kWholeTitle) return collapsed;

  std::string title;
  std::size_t length = 0;
  for (auto word : words) {
    std::size_t n = util::utf8_length(word);
    if (title.empty() ? n > kCutTitle : length + 1 + n > kCutTitle) break;
    if (!title.empty()) {
      title.push_back(' ');
      ++length;
    }
    title += word;
    length += n;
  }
  if (title.empty()) title = collapsed.substr(0, util::utf8_prefix_bytes(collapsed, kCutTitle));
  title += kEllipsis;
  return title;
}

}  // namespace relay::plugins::opencode_acp::acp
