// Grep pattern translation and the fast search over a block of lines. Input:
// a flags byte, the pattern up to the first NUL, then the block. A pattern
// that compiles, compiles again the same way; every line of the block that
// matches is among the candidates the block search names, each a line start.
#include "check.hpp"
#include "plugins/filesystem/grep_pattern.hpp"

using relay::plugins::filesystem::GrepPattern;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const bool case_sensitive = data[0] & 1;
  std::string_view input = as_text(data + 1, size - 1);
  const auto nul = input.find('\0');
  const std::string_view pattern_text = input.substr(0, nul);
  const std::string_view block = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  if (pattern_text.size() > 1024) return 0;  // compiling a longer one shows nothing new and takes long

  auto pattern = GrepPattern::compile(pattern_text, case_sensitive);
  FUZZ_CHECK(pattern.has_value() == GrepPattern::compile(pattern_text, case_sensitive).has_value(),
             "a pattern compiles only sometimes");
  if (!pattern) return 0;

  // The lines that may match, as the block search names them.
  std::vector<std::size_t> candidates;
  for (std::size_t from = 0; from < block.size();) {
    std::size_t at = pattern->next_candidate(block, from);
    if (at == std::string_view::npos) break;
    FUZZ_CHECK(at >= from && at < block.size(), "a candidate outside the part searched");
    FUZZ_CHECK(at == 0 || block[at - 1] == '\n', "a candidate that is no line start");
    candidates.push_back(at);
    auto end = block.find('\n', at);
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  std::size_t next = 0;
  for (std::size_t start = 0; start < block.size();) {
    auto end = block.find('\n', start);
    std::string_view line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (pattern->matches(line)) {
      while (next < candidates.size() && candidates[next] < start) ++next;
      FUZZ_CHECK(next < candidates.size() && candidates[next] == start, "the block search missed a matching line");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
