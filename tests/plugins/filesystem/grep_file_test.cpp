#include "plugins/filesystem/grep_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/filesystem/fs_support.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

using Found = std::vector<std::pair<std::uint64_t, std::string>>;

std::optional<Found> search(const fs::path& path, std::string_view pattern, std::size_t max = 1000,
                            bool follow = false) {
  auto p = GrepPattern::compile(pattern, true);
  EXPECT_TRUE(p) << pattern;
  GrepFileSearcher searcher(*p);
  std::vector<GrepLine> lines;
  if (searcher.search(path, follow, max, lines) != FileSearch::searched) {
    EXPECT_TRUE(lines.empty());
    return std::nullopt;
  }
  Found out;
  for (auto& l : lines) out.emplace_back(l.line_number, l.line);
  return out;
}

class GrepFile : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
};

TEST_F(GrepFile, SplitsLinesAndNumbersThem) {
  struct Case {
    std::string content, pattern;
    Found expected;
  };
  const Case cases[] = {
      {"one\ntwo\nthree\n", "o", {{1, "one"}, {2, "two"}}},
      {"one\r\ntwo\r\n", "o$", {{2, "two"}}},            // "\r" dropped before "\n"
      {"a\rb\n", "a\rb", {{1, "a\rb"}}},                 // a lone "\r" stays
      {"x\n\ny\n", "^$", {{2, ""}}},                      // no empty line after the last "\n"
      {"x\ny", "^y$", {{2, "y"}}},                        // text after the last "\n" is a line
      {"x\ny\r", "y\r$", {{2, "y\r"}}},                   // a final "\r" without "\n" stays
      {"", "^", {}},
      {"\n", "^$", {{1, ""}}},
      {"\xEF\xBB\xBFhead\n", "head", {{1, "\xEF\xBB\xBFhead"}}},
  };
  for (const auto& c : cases) {
    write_file(tmp_ / "f", c.content);
    auto found = search(tmp_ / "f", c.pattern);
    ASSERT_TRUE(found) << c.content;
    EXPECT_EQ(*found, c.expected) << c.content;
  }
}

TEST_F(GrepFile, ReadsInBlocksAcrossLongLinesAndKeepsNumbering) {
  // Lines around and far beyond the first buffer, and many short ones.
  std::string content;
  for (int i = 0; i < 50000; ++i) content += "line " + std::to_string(i) + "\n";
  content += std::string(700000, 'x') + "needle\n";
  content += "after\n";
  content += std::string(300000, 'y') + "\n";
  content += "needle at end";
  write_file(tmp_ / "big", content);
  auto found = search(tmp_ / "big", "needle|^line 49999$|^after$");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 4u);
  EXPECT_EQ((*found)[0], (std::pair<std::uint64_t, std::string>{50000, "line 49999"}));
  EXPECT_EQ((*found)[1].first, 50001u);
  EXPECT_EQ((*found)[1].second, std::string(4096, 'x'));
  EXPECT_EQ((*found)[2], (std::pair<std::uint64_t, std::string>{50002, "after"}));
  EXPECT_EQ((*found)[3], (std::pair<std::uint64_t, std::string>{50004, "needle at end"}));
}

TEST_F(GrepFile, CutsLongLinesOnACharacterBoundary) {
  struct Case {
    std::string line;
    std::size_t kept;
  };
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {std::string(4096, 'a'), 4096},
      {std::string(5000, 'a'), 4096},
      {std::string(4095, 'a') + e_acute, 4095},          // the character spans byte 4096
      {std::string(4094, 'a') + e_acute + "zz", 4096},   // it ends on 4096
      {std::string(4094, 'a') + euro, 4094},
      {std::string(4093, 'a') + emoji, 4093},
      {std::string(4095, 'a') + emoji, 4095},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_line(c.line).size(), c.kept) << c.line.size();
}

TEST_F(GrepFile, FilesThatAreNotUtf8AreSkippedEvenPastTheLimit) {
  std::string late_fault(600000, 'a');
  late_fault = "match\n" + late_fault + "\n\xFF\n";
  const std::pair<std::string, bool> cases[] = {
      {"match\n\xC3\x28\n", false},                  // bad continuation
      {"match\n\xED\xA0\x80\n", false},              // a surrogate
      {"match\n\xC0\xAF\n", false},                  // overlong
      {"match\n\xE2\x82", false},                    // cut at the end of the file
      {late_fault, false},                           // the fault comes after the only match
      {"match \xE2\x82\xAC\n", true},
  };
  for (const auto& [content, valid] : cases) {
    write_file(tmp_ / "f", content);
    auto found = search(tmp_ / "f", "match", 1);
    EXPECT_EQ(found.has_value(), valid) << content.size();
    if (found) {
      EXPECT_EQ(found->size(), 1u);
    }
  }
}

TEST_F(GrepFile, SkipsWhatIsNoRegularFileWithoutBlocking) {
  write_file(tmp_ / "target", "match\n");
  fs::create_symlink("target", tmp_ / "link");
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (tmp_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const char* name : {"fifo", "sock", "link", "missing"}) EXPECT_FALSE(search(tmp_ / name, "match")) << name;
  EXPECT_FALSE(search("/dev/zero", "match"));
  EXPECT_FALSE(search(tmp_.path(), "match"));
  EXPECT_TRUE(search(tmp_ / "link", "match", 1000, true));  // the start may be a link
  ::close(sock);
}

}  // namespace
}  // namespace relay::plugins::filesystem
