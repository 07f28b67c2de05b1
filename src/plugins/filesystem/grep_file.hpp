#pragma once
// The search of one file for grep: read in blocks of whole lines, never
// slurped, and searched only as UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugins/filesystem/grep_pattern.hpp"

namespace relay::plugins::filesystem {

// Lines longer than this make a file be passed over, which bounds the memory
// one search holds.
inline constexpr std::size_t kGrepMaxLineBytes = 64u << 20;
// A matching line is answered cut to at most this many bytes, on a character boundary.
inline constexpr std::size_t kGrepLineCut = 4096;

struct GrepLine {
  std::uint64_t line_number = 0;  // from 1
  std::string line;               // without its terminator, cut
};

enum class FileSearch {
  searched,  // the file was read whole and is valid UTF-8
  skipped,   // not a regular file, unreadable, not UTF-8, or a line over the limit
  unopened,  // the system lacked descriptors or memory to open it: what it holds is unknown
};

// `line` cut to at most `kGrepLineCut` bytes, never inside a UTF-8 sequence.
std::string_view cut_line(std::string_view line);

// Searches files one after another, reusing one buffer.
class GrepFileSearcher {
 public:
  explicit GrepFileSearcher(const GrepPattern& pattern);

  // Appends to `out` the first `max` matching lines of the file at `path`
  // (`out` is left as it was when the file is skipped). The rest of the file
  // is still read, since its lines count only once all of it proved to be
  // UTF-8. Only a regular file is opened, without blocking; a link is not
  // followed unless `follow_link`.
  FileSearch search(const std::filesystem::path& path, bool follow_link, std::size_t max,
                    std::vector<GrepLine>& out);
  // The same for the entry `name` of the open directory `dir`; a link there is never followed.
  FileSearch search_at(int dir, const std::string& name, std::size_t max, std::vector<GrepLine>& out);
  // The OS error that left the last file `unopened`.
  int unopened_code() const { return unopened_code_; }

 private:
  // Searches the open file `fd`, which it closes.
  FileSearch search_fd(int fd, std::size_t max, std::vector<GrepLine>& out);

  const GrepPattern& pattern_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  int unopened_code_ = 0;
};

}  // namespace relay::plugins::filesystem
