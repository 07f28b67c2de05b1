// Ignore-file lines on any text, and a path to match (after the first NUL
// byte): a decision is the same for the path as text and as its names, and
// does not change with "\r\n" line ends, a byte-order mark or a blank line at
// the end; no more lines are faulty than there are lines.
#include <algorithm>

#include "check.hpp"
#include "plugins/filesystem/walk/ignore_rules.hpp"

using relay::plugins::filesystem::walk::IgnoreRules;
using relay::plugins::filesystem::walk::Match;

namespace {

std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    auto end = path.find('/');
    if (end != 0) names.emplace_back(path.substr(0, end));
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "/") + n;
  return out;
}

void same_decisions(const IgnoreRules& a, const IgnoreRules& b, const std::vector<std::string>& names, const char* what) {
  for (bool dir : {false, true}) FUZZ_CHECK(a.match(names, dir) == b.match(names, dir), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view input = as_text(data, size);
  const auto nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? std::string_view("a/b/c") : input.substr(nul + 1);

  const IgnoreRules rules = IgnoreRules::parse(text);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  FUZZ_CHECK(rules.faults() <= lines, "more faulty lines than lines");

  const std::vector<std::string> names = names_of(path);
  if (names.empty()) return 0;
  const std::string as_text_path = joined(names);
  for (bool dir : {false, true}) {
    FUZZ_CHECK(rules.match(names, dir) == rules.match(as_text_path, dir), "a path and its names are decided otherwise");
    // A parent path is decided as well (the walker asks for every folder on the way).
    std::vector<std::string> parent(names.begin(), names.end() - 1);
    (void)rules.match(parent, true);
  }
  same_decisions(rules, IgnoreRules::parse(std::string(text) + "\n"), names, "a blank line at the end changed a decision");
  if (!text.starts_with("\xEF\xBB\xBF"))
    same_decisions(rules, IgnoreRules::parse("\xEF\xBB\xBF" + std::string(text)), names,
                   "a byte-order mark changed a decision");
  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    same_decisions(rules, IgnoreRules::parse(crlf), names, "\"\\r\\n\" line ends changed a decision");
  }
  return 0;
}
