#include "plugins/filesystem/grep_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "plugins/filesystem/beneath.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::filesystem {

namespace {

constexpr std::size_t kInitialBuffer = 256u << 10;

// Well-formed UTF-8, checked eight ASCII bytes at a time.
bool valid_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    while (pos + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + pos, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos >= n) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = util::valid_utf8_prefix(s.substr(pos, std::min<std::size_t>(4, n - pos)));
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

struct Scan {
  std::uint64_t newlines = 0;
  bool ascii = true;
};

// The newlines of `s` and whether all of it is ASCII, in one pass over
// 64-byte pieces with narrow counters, which the compiler vectorises.
Scan scan_bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::uint64_t newlines = 0;
  unsigned char high = 0;
  for (; i + 64 <= n; i += 64) {
    unsigned char bits = 0, count = 0;
    for (std::size_t j = 0; j < 64; ++j) {
      bits |= p[i + j];
      count += static_cast<unsigned char>(p[i + j] == '\n');
    }
    high |= bits;
    newlines += count;
  }
  for (; i < n; ++i) {
    high |= p[i];
    newlines += p[i] == '\n';
  }
  return {newlines, (high & 0x80) == 0};
}

}  // namespace

std::string_view cut_line(std::string_view line) {
  if (line.size() <= kGrepLineCut) return line;
  std::size_t cut = kGrepLineCut;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut);
}

GrepFileSearcher::GrepFileSearcher(const GrepPattern& pattern) : pattern_(pattern) {}

// Not blocking and only when regular: a FIFO, socket or device is never read.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

FileSearch GrepFileSearcher::search(const std::filesystem::path& path, bool follow_link, std::size_t max,
                                    std::vector<GrepLine>& out) {
  return search_fd(::open(path.c_str(), kOpenFlags | (follow_link ? 0 : O_NOFOLLOW)), max, out);
}

FileSearch GrepFileSearcher::search_at(int dir, const std::string& name, std::size_t max, std::vector<GrepLine>& out) {
  return search_fd(::openat(dir, name.c_str(), kOpenFlags | O_NOFOLLOW), max, out);
}

FileSearch GrepFileSearcher::search_fd(int raw_fd, std::size_t max, std::vector<GrepLine>& out) {
  UniqueFd fd(raw_fd);
  if (!fd && shortage_of(errno)) {
    unopened_code_ = errno;
    return FileSearch::unopened;
  }
  if (!fd) return FileSearch::skipped;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileSearch::skipped;

  const std::size_t kept = out.size();
  auto skip = [&] {
    out.resize(kept);
    return FileSearch::skipped;
  };
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) char[kInitialBuffer]);
    if (!buffer_) return skip();
    capacity_ = kInitialBuffer;
  }

  std::uint64_t line_number = 1;  // of the line at the start of the buffer
  std::size_t filled = 0;
  bool eof = false;
  while (true) {
    while (filled < capacity_ && !eof) {
      const ssize_t n = ::read(fd.get(), buffer_.get() + filled, capacity_ - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return skip();
      if (n == 0) eof = true;
      filled += static_cast<std::size_t>(n);
    }
    std::size_t block_end = filled;
    if (!eof) {
      const void* nl = ::memrchr(buffer_.get(), '\n', filled);
      if (nl == nullptr) {  // one line fills the buffer: make room for it
        if (capacity_ > kGrepMaxLineBytes) return skip();
        const std::size_t grown = std::min(capacity_ * 2, kGrepMaxLineBytes + 1);
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
        if (!bigger) return skip();
        std::memcpy(bigger.get(), buffer_.get(), filled);
        buffer_ = std::move(bigger);
        capacity_ = grown;
        continue;
      }
      block_end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get()) + 1;
    }
    const std::string_view block(buffer_.get(), block_end);
    const Scan bytes = scan_bytes(block);
    if (!bytes.ascii && !valid_utf8(block)) return skip();
    const std::uint64_t next_line_number = line_number + bytes.newlines;

    std::size_t pos = 0;
    while (out.size() - kept < max) {
      const std::size_t start = pattern_.next_candidate(block, pos);
      if (start == std::string_view::npos) break;
      line_number += scan_bytes(block.substr(pos, start - pos)).newlines;
      const std::size_t nl = block.find('\n', start);
      std::string_view line = block.substr(start, nl == std::string_view::npos ? block.size() - start : nl - start);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (pattern_.matches(line)) out.push_back({line_number, std::string(cut_line(line))});
      if (nl == std::string_view::npos) {
        pos = block.size();
        break;
      }
      ++line_number;
      pos = nl + 1;
    }
    line_number = next_line_number;

    std::memmove(buffer_.get(), buffer_.get() + block_end, filled - block_end);
    filled -= block_end;
    if (eof) break;
  }
  return FileSearch::searched;
}

}  // namespace relay::plugins::filesystem
