#include "plugins/filesystem/grep_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "plugins/filesystem/fs_support.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::body_of;
using testing::config_with;
using testing::write_file;

// "path:line_number" of every match, in answer order.
std::vector<std::string> hits(const json::Value& body) {
  std::vector<std::string> out;
  for (const auto& m : body["matches"])
    out.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line_number"].get<std::uint64_t>()));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Grep : public ::testing::Test {
 protected:
  Grep() {
    write_file(root() / "a.txt", "Hello world\nnothing\nhello again\n");
    write_file(root() / "notes.md", "hello from markdown\n");
    write_file(root() / "sub" / "b.txt", "one\nHELLO two\n");
    write_file(root() / "sub" / "deep" / "c.TXT", "hello upper extension\n");
    write_file(root() / ".hidden", "hello hidden\n");
    write_file(root() / ".ignore", "ignored.txt\nskipdir/\n");
    write_file(root() / "ignored.txt", "hello ignored\n");
    write_file(root() / "skipdir" / "x.txt", "hello skipped\n");
    write_file(root() / "bin.dat", "hello \xFF\xFE binary\n");
    write_file(tmp_ / "outside" / "o.txt", "hello outside\n");
    fs::create_symlink("a.txt", root() / "alink.txt");
    fs::create_directory_symlink("sub", root() / "sublink");
    harness_.emplace(config_with({{"docs", root(), false}, {"ro", root() / "sub", true}}));
  }

  fs::path root() const { return tmp_ / "docs"; }
  http::Response post(std::string target, std::string body) { return harness_->post(std::move(target), std::move(body)); }
  json::Value grep(std::string body, std::string mount = "docs") {
    auto r = post("/" + mount + "/grep", std::move(body));
    EXPECT_EQ(r.status, 200u) << r.body;
    return body_of(r);
  }

  testing::TempDir tmp_;
  std::optional<testing::FsPluginHarness> harness_;
};

TEST_F(Grep, SearchesTheTreeHonouringIgnoreFilesButNotHiddenNames) {
  auto body = grep(R"({"pattern": "hello"})");
  EXPECT_EQ(body["mount"], "docs");
  EXPECT_EQ(body["path"], "");
  EXPECT_EQ(body["truncated"], false);
  // Not: the ignored file and folder, the file that is not UTF-8, the links.
  EXPECT_EQ(sorted(hits(body)), (std::vector<std::string>{".hidden:1", "a.txt:1", "a.txt:3", "notes.md:1",
                                                          "sub/b.txt:2", "sub/deep/c.TXT:1"}));
  std::vector<std::string> order;
  for (const auto& [k, v] : body.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"mount", "path", "matches", "truncated"}));
  order.clear();
  for (const auto& [k, v] : body["matches"][0].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"path", "line_number", "line"}));

  // Lines come back whole, without their terminator, in file order.
  auto a = grep(R"({"pattern": "hello", "path": "a.txt"})");
  EXPECT_EQ(a["path"], "a.txt");
  ASSERT_EQ(a["matches"].size(), 2u);
  EXPECT_EQ(a["matches"][0]["line"], "Hello world");
  EXPECT_EQ(a["matches"][1]["line"], "hello again");
}

TEST_F(Grep, PathNamesAFolderOrOneFileEvenAnIgnoredOne) {
  struct Case {
    std::string body;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {R"({"pattern": "hello", "path": "sub"})", {"sub/b.txt:2", "sub/deep/c.TXT:1"}},
      {R"({"pattern": "hello", "path": "sub/deep/"})", {"sub/deep/c.TXT:1"}},
      {R"({"pattern": "hello", "path": "ignored.txt"})", {"ignored.txt:1"}},
      {R"({"pattern": "hello", "path": "skipdir"})", {"skipdir/x.txt:1"}},
      {R"({"pattern": "hello", "path": ".hidden"})", {".hidden:1"}},
      {R"({"pattern": "hello", "path": "bin.dat"})", {}},
      {R"({"pattern": "hello", "path": "alink.txt"})", {"alink.txt:1", "alink.txt:3"}},
      {R"({"pattern": "hello", "path": "sublink"})", {"sublink/b.txt:2", "sublink/deep/c.TXT:1"}},
      {R"({"pattern": "hello", "path": "a.txt", "include": "*.md"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(hits(grep(c.body))), c.hits) << c.body;
}

TEST_F(Grep, IncludeFilterForms) {
  struct Case {
    const char* include;
    const char* name;
    bool selected;
  };
  const Case cases[] = {
      {"*", "anything", true},          {"*", "", true},
      {"*.txt", "a.txt", true},         {"*.txt", "a.TXT", false},
      {"*.txt", "txt", false},          {"*.txt", ".txt", true},
      {"a*", "a.txt", true},            {"a*", "ba", false},
      {"a*", "A.txt", false},           {"*a*", "xa*", true},  // a leading star wins; the last is literal
      {"*a*", "xa", false},             {"a*b", "a*b", true},  // a star elsewhere: equality
      {"a*b", "axb", false},            {"notes.md", "notes.md", true},
      {"notes.md", "notes.mdx", false}, {"", "", false},
      {"", "a", false},                 {"**", "x*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(include_selects(c.include, c.name), c.selected) << c.include << " " << c.name;

  const std::pair<std::string, std::vector<std::string>> requests[] = {
      {R"("*.txt")", {"a.txt:1", "a.txt:3", "sub/b.txt:2"}},
      {R"("*")", {".hidden:1", "a.txt:1", "a.txt:3", "notes.md:1", "sub/b.txt:2", "sub/deep/c.TXT:1"}},
      {R"("")", {}},
      {R"("c*")", {"sub/deep/c.TXT:1"}},
      {R"("sub*")", {}},  // folders are never tested
      {R"(null)", {".hidden:1", "a.txt:1", "a.txt:3", "notes.md:1", "sub/b.txt:2", "sub/deep/c.TXT:1"}},
  };
  for (const auto& [include, expected] : requests)
    EXPECT_EQ(sorted(hits(grep(R"({"pattern": "hello", "include": )" + include + "}"))), expected) << include;
}

TEST_F(Grep, LetterCaseIsIgnoredUnlessAsked) {
  EXPECT_EQ(sorted(hits(grep(R"({"pattern": "hello", "path": "sub", "case_sensitive": false})"))),
            (std::vector<std::string>{"sub/b.txt:2", "sub/deep/c.TXT:1"}));
  EXPECT_EQ(sorted(hits(grep(R"({"pattern": "hello", "path": "sub", "case_sensitive": true})"))),
            (std::vector<std::string>{"sub/deep/c.TXT:1"}));
  write_file(root() / "greek.txt", "\xCE\xA3\xCE\x97\xCE\x9C\xCE\x95\xCE\xA1\xCE\x91\n");  // ΣΗΜΕΡΑ
  EXPECT_EQ(hits(grep(R"({"pattern": "σήμερα|σημερα", "path": "greek.txt"})")),
            (std::vector<std::string>{"greek.txt:1"}));
}

TEST_F(Grep, ContextLinesAreCheckedButChangeNothing) {
  auto plain = post("/docs/grep", R"({"pattern": "hello"})");
  auto five = post("/docs/grep", R"({"pattern": "hello", "context_lines": 5})");
  EXPECT_EQ(five.status, 200u);
  EXPECT_EQ(sorted(hits(body_of(five))), sorted(hits(body_of(plain))));
  auto six = post("/docs/grep", R"({"pattern": "hello", "context_lines": 6})");
  EXPECT_EQ(six.status, 400u);
  EXPECT_EQ(six.body, R"({"error":"context_lines exceeds limit"})");
}

TEST_F(Grep, StopsAtTheLimitAndSaysSo) {
  testing::TempDir t;
  for (int f = 0; f < 3; ++f) {
    std::string content;
    for (int i = 0; i < 500; ++i) content += "match " + std::to_string(i) + "\n";
    write_file(t / "m" / ("f" + std::to_string(f)), content);
  }
  write_file(t / "m" / "few", "match\nmatch\nmatch\n");
  testing::FsPluginHarness h(config_with({{"m", t / "m", false}}));
  struct Case {
    std::string body;
    std::size_t count;
    bool truncated;
  };
  const Case cases[] = {
      {R"({"pattern": "match"})", 200, true},
      {R"({"pattern": "match", "max_matches": null})", 200, true},
      {R"({"pattern": "match", "max_matches": 5000})", 1000, true},
      {R"({"pattern": "match", "max_matches": 1000})", 1000, true},
      {R"({"pattern": "match", "max_matches": 1503})", 1000, true},
      {R"({"pattern": "match", "path": "few", "max_matches": 3})", 3, true},  // all of them, still truncated
      {R"({"pattern": "match", "path": "few", "max_matches": 4})", 3, false},
      {R"({"pattern": "match", "path": "few", "max_matches": 2})", 2, true},
      {R"({"pattern": "match", "path": "few", "max_matches": 0})", 1, true},
      {R"({"pattern": "nothing here"})", 0, false},
  };
  for (const auto& c : cases) {
    auto r = h.post("/m/grep", c.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto body = body_of(r);
    EXPECT_EQ(body["matches"].size(), c.count) << c.body;
    EXPECT_EQ(body["truncated"], c.truncated) << c.body;
  }
}

TEST_F(Grep, AFileReachingTheLimitCountsOnlyWhenAllOfItIsUtf8) {
  testing::TempDir t;
  write_file(t / "m" / "bad", "match 1\nmatch 2\n" + std::string(400000, 'z') + "\n\xC3\n");
  testing::FsPluginHarness h(config_with({{"m", t / "m", false}}));
  auto bad = body_of(h.post("/m/grep", R"({"pattern": "match", "max_matches": 1})"));
  EXPECT_TRUE(bad["matches"].empty());
  EXPECT_EQ(bad["truncated"], false);
  write_file(t / "m" / "good", "match 3\n");
  auto good = body_of(h.post("/m/grep", R"({"pattern": "match", "max_matches": 1})"));
  EXPECT_EQ(hits(good), (std::vector<std::string>{"good:1"}));
  EXPECT_EQ(good["truncated"], true);
}

TEST_F(Grep, MatchingLinesAreCutAndAnchorsSeeTheLineEnds) {
  write_file(root() / "long.txt", std::string(5000, 'q') + "\n" + std::string(4095, 'r') + "\xC3\xA9" + "tail\n");
  auto body = grep(R"({"pattern": "q|r", "path": "long.txt"})");
  ASSERT_EQ(body["matches"].size(), 2u);
  EXPECT_EQ(body["matches"][0]["line"], std::string(4096, 'q'));
  EXPECT_EQ(body["matches"][1]["line"], std::string(4095, 'r'));
  // The whole line is tested, not the cut one.
  EXPECT_EQ(hits(grep(R"({"pattern": "tail$", "path": "long.txt"})")), (std::vector<std::string>{"long.txt:2"}));

  write_file(root() / "crlf.txt", "first line\r\nsecond\r\n");
  auto crlf = grep(R"({"pattern": "e$", "path": "crlf.txt"})");
  ASSERT_EQ(crlf["matches"].size(), 1u);
  EXPECT_EQ(crlf["matches"][0]["line"], "first line");
}

TEST_F(Grep, RefusalsInTheirOrder) {
  struct Case {
    std::string target, body;
    unsigned status;
    std::string body_out;
  };
  const Case cases[] = {
      {"/docs/grep", R"({"pattern": ""})", 400, R"({"error":"pattern is required"})"},
      {"/nope/grep", R"({"pattern": ""})", 400, R"({"error":"pattern is required"})"},
      {"/nope/grep", R"({"pattern": "x", "context_lines": 9})", 400, R"({"error":"context_lines exceeds limit"})"},
      {"/nope/grep", R"({"pattern": "("})", 404, R"({"error":"unknown mount 'nope'"})"},
      {"/docs/grep", R"({"pattern": "(", "path": "missing"})", 404, R"({"error":"path not found in mount 'docs'"})"},
      {"/docs/grep", R"({"pattern": "x", "path": "../outside"})", 400, R"({"error":".. is not allowed"})"},
      {"/docs/grep", R"({"pattern": "x", "path": "/etc"})", 400, R"({"error":"absolute paths are not allowed"})"},
      {"/docs/grep", R"j({"pattern": "(?=x)"})j", 400, R"({"error":"invalid grep pattern"})"},
      {"/docs/grep", R"({"pattern": "(a)\\1"})", 400, R"({"error":"invalid grep pattern"})"},
      {"/docs/grep", R"({"pattern": "[a"})", 400, R"({"error":"invalid grep pattern"})"},
      {"/docs/grep", R"({"pattern": "a{1001}"})", 400, R"({"error":"invalid grep pattern"})"},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body_out) << c.body;
  }
  fs::create_directory_symlink(tmp_ / "outside", root() / "out");
  auto escaped = post("/docs/grep", R"({"pattern": "hello", "path": "out"})");
  EXPECT_EQ(escaped.body, R"({"error":"path escapes mount 'docs'"})");
  // Links below the searched path are not followed, so the one outside stays unsearched.
  EXPECT_EQ(post("/docs/grep", R"({"pattern": "outside"})").body, R"({"mount":"docs","path":"","matches":[],"truncated":false})");
}

TEST_F(Grep, BodyConventions) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"{}", "missing field `pattern`"},
      {R"({"pattern": "x", "depth": 1})",
       "unknown field `depth`, expected one of `path`, `pattern`, `include`, `case_sensitive`, `context_lines`, "
       "`max_matches`"},
      {R"({"pattern": "x", "pattern": "y"})", "duplicate field `pattern`"},
      {R"({"pattern": "x", "max_matches": -1})", "max_matches"},
      {R"({"pattern": "x", "context_lines": 4294967296})", "context_lines"},
  };
  for (const auto& c : cases) {
    auto r = post("/docs/grep", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    auto error = body_of(r)["error"].get<std::string>();
    EXPECT_NE(error.find(c.error), std::string::npos) << c.body << " -> " << error;
  }
  // The array form, members in declaration order.
  EXPECT_EQ(hits(grep(R"(["sub", "hello", "*.txt", true])")), (std::vector<std::string>{}));
  EXPECT_EQ(hits(grep(R"(["sub", "HELLO", "*.txt", true, 0, 1])")), (std::vector<std::string>{"sub/b.txt:2"}));
}

TEST_F(Grep, WalkFaultsFailTheWholeRequest) {
  // A faulty ignore file above the searched folder stops the search.
  write_file(root() / "sub" / ".ignore", "[unclosed\n");
  auto above = post("/docs/grep", R"({"pattern": "hello", "path": "sub/deep"})");
  EXPECT_EQ(above.status, 500u);
  EXPECT_EQ(above.body, R"({"error":"grep traversal failed"})");
  // One met while descending does not.
  EXPECT_EQ(post("/docs/grep", R"({"pattern": "hello", "path": "sub"})").status, 200u);

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directories(root() / "locked");
  fs::permissions(root() / "locked", fs::perms::none);
  auto locked = post("/docs/grep", R"({"pattern": "hello"})");
  fs::permissions(root() / "locked", fs::perms::owner_all);
  EXPECT_EQ(locked.status, 500u);
  EXPECT_EQ(locked.body, R"({"error":"grep traversal failed"})");
}

TEST_F(Grep, FifosAndSocketsInTheTreeAreSkippedWithoutHanging) {
  ASSERT_EQ(::mkfifo((root() / "pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root() / "sub" / "pipe2").c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] {
    return body_of(harness_->post("/docs/grep", R"({"pattern": "hello", "include": "*"})"));
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "grep hangs on a FIFO";
  EXPECT_EQ(done.get()["matches"].size(), 6u);
  auto alone = post("/docs/grep", R"({"pattern": "hello", "path": "pipe.txt"})");
  EXPECT_EQ(alone.body, R"({"mount":"docs","path":"pipe.txt","matches":[],"truncated":false})");
}

TEST_F(Grep, ReadOnlyMountsAllowIt) {
  auto body = grep(R"({"pattern": "HELLO", "case_sensitive": true})", "ro");
  EXPECT_EQ(body["mount"], "ro");
  EXPECT_EQ(hits(body), (std::vector<std::string>{"b.txt:2"}));
}

}  // namespace
}  // namespace relay::plugins::filesystem
