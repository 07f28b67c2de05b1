#include "plugins/filesystem/edit_ops.hpp"

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "plugins/filesystem/atomic_write.hpp"
#include "plugins/filesystem/fs_support.hpp"
#include "plugins/filesystem/write_ops.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::string content_of(const fs::path& path) {
  auto data = platform::read_file(path);
  return data ? *data : "<unreadable>";
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(FsEditText, CountsWithoutOverlapAndAppliesInOrder) {
  struct Case {
    std::string text;
    std::vector<FileEdit> edits;
    std::optional<std::string> result;  // none: refused
    std::vector<std::uint64_t> replacements;
    std::uint16_t status = 200;
  };
  const std::string nfd_e = "e\xCC\x81";  // "é" as e + combining acute
  const Case cases[] = {
      {"aaaa", {{"aa", "X", true}}, "XX", {2}},
      {"aaa", {{"aa", "X", false}}, "Xa", {1}},
      {"aaa", {{"aa", "X", true}}, "Xa", {1}},
      {"abab", {{"ab", "X", false}}, std::nullopt, {}, 409},
      {"abab", {{"ab", "X", true}}, "XX", {2}},
      {"one", {{"one", "two", true}}, "two", {1}},
      {"a", {{"a", "b"}, {"b", "c"}}, "c", {1, 1}},
      {"ab", {{"a", "b"}, {"b", "c"}}, std::nullopt, {}, 409},
      {"a", {{"a", "aa", true}}, "aa", {1}},  // inserted text is not searched again
      {"abc", {{"b", ""}}, "ac", {1}},
      {"same", {{"same", "same"}}, "same", {1}},
      {"Hello", {{"hello", "x"}}, std::nullopt, {}, 409},
      {"line\r\nnext", {{"line\n", "x"}}, std::nullopt, {}, 409},
      {"line\r\nnext", {{"line\r\n", ""}}, "next", {1}},
      {"\xC3\xA9 " + nfd_e, {{"\xC3\xA9", "E", true}}, "E " + nfd_e, {1}},
      {"", {{"a", "b"}}, std::nullopt, {}, 409},
      {"a", {{"a", "b"}, {"", "c"}}, std::nullopt, {}, 400},
  };
  for (const auto& c : cases) {
    auto r = apply_edits(c.text, c.edits);
    if (!c.result) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().status, c.status) << c.text;
      EXPECT_EQ(r.error().message, c.status == 409 ? "edit match cardinality conflict" : "old_text must be non-empty");
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->text, *c.result) << c.text;
    std::vector<std::uint64_t> counts;
    for (std::size_t i = 0; i < r->applied.size(); ++i) {
      EXPECT_EQ(r->applied[i].old_text, c.edits[i].old_text);
      counts.push_back(r->applied[i].replacements);
    }
    EXPECT_EQ(counts, c.replacements) << c.text;
  }
}

class FsEdit : public ::testing::Test {
 protected:
  FsEdit() {
    write_file(docs() / "notes.txt", "alpha beta alpha\r\n");
    write_file(docs() / "bin", std::string("\xff\xfe", 2));
    fs::create_directories(docs() / "sub");
    fs::create_symlink("notes.txt", docs() / "link");
    config_.filesystem.mounts = {{"docs", docs(), false}};
    harness_.emplace(config_);
  }
  fs::path docs() const { return tmp_ / "docs"; }
  http::Response edit(const std::string& body) { return harness_->post("/docs/edit", body); }

  testing::TempDir tmp_;
  config::Config config_;
  std::optional<testing::FsPluginHarness> harness_;
};

TEST_F(FsEdit, ReplacesAndAnswersEveryMember) {
  auto r = edit(R"({"path": "notes.txt", "edits": [{"old_text": "alpha", "new_text": "A", "replace_all": true},
                                                     {"old_text": "beta", "new_text": ""}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"mount":"docs","path":"notes.txt","applied":[{"old_text":"alpha","replacements":2},)"
                    R"({"old_text":"beta","replacements":1}],"bytes_written":6})");
  EXPECT_EQ(content_of(docs() / "notes.txt"), "A  A\r\n");
}

TEST_F(FsEdit, ARefusedEditLeavesTheFileUntouched) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"path": "notes.txt", "edits": [{"old_text": "alpha", "new_text": "x"}]})", 409,
       R"({"error":"edit match cardinality conflict"})"},
      {R"({"path": "notes.txt", "edits": [{"old_text": "beta", "new_text": "x"}, {"old_text": "gamma", "new_text": "y"}]})",
       409, R"({"error":"edit match cardinality conflict"})"},
      {R"({"path": "notes.txt", "edits": [{"old_text": "beta", "new_text": "x"}, {"old_text": "", "new_text": "y"}]})",
       400, R"({"error":"old_text must be non-empty"})"},
      {R"({"path": "notes.txt", "edits": [{"old_text": "alpha\n", "new_text": "x", "replace_all": true}]})", 409,
       R"({"error":"edit match cardinality conflict"})"},
      {R"({"path": "notes.txt", "edits": []})", 400, R"({"error":"edits must be non-empty"})"},
      {R"({"path": "", "edits": [{"old_text": "a", "new_text": "b"}]})", 400, R"({"error":"path is required"})"},
      {R"({"path": "gone", "edits": [{"old_text": "a", "new_text": "b"}]})", 404,
       R"({"error":"path not found in mount 'docs'"})"},
      {R"({"path": "bin", "edits": [{"old_text": "a", "new_text": "b"}]})", 400,
       R"({"error":"file is not valid UTF-8"})"},
      {R"({"path": "sub", "edits": [{"old_text": "a", "new_text": "b"}]})", 400,
       R"({"error":"file is not valid UTF-8"})"},
      {R"({"path": "notes.txt"})", 400, "missing field `edits`"},
      {R"(["notes.txt"])", 400, "invalid length 1, expected struct EditRequest with 2 elements"},
      {R"(["notes.txt", [["beta"]]])", 400, "invalid length 1, expected struct FileEdit with 3 elements"},
      {R"({"path": "notes.txt", "edits": [{"old_text": "beta", "new_text": "x", "all": true}]})", 400,
       "unknown field `all`, expected one of `old_text`, `new_text`, `replace_all`"},
      {R"({"path": "notes.txt", "edits": [], "dry_run": true})", 400,
       "unknown field `dry_run`, expected `path` or `edits`"},
  };
  const auto inode = inode_of(docs() / "notes.txt");
  for (const auto& c : cases) {
    auto r = edit(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.body << " -> " << r.body;
    EXPECT_EQ(content_of(docs() / "notes.txt"), "alpha beta alpha\r\n") << c.body;
    EXPECT_EQ(inode_of(docs() / "notes.txt"), inode) << c.body;
  }
  EXPECT_EQ(content_of(docs() / "bin"), std::string("\xff\xfe", 2));
  // An empty list is refused before the mount is looked up.
  EXPECT_EQ(harness_->post("/nope/edit", R"({"path": "x", "edits": []})").body,
            R"({"error":"edits must be non-empty"})");
  EXPECT_EQ(harness_->post("/nope/edit", R"({"path": "x", "edits": [{"old_text": "a", "new_text": "b"}]})").body,
            R"({"error":"unknown mount 'nope'"})");
}

TEST_F(FsEdit, AnUnchangedTextIsStillRewrittenAndALinkStaysALink) {
  const auto inode = inode_of(docs() / "notes.txt");
  auto r = edit(R"({"path": "link", "edits": [{"old_text": "beta", "new_text": "beta"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"mount":"docs","path":"link","applied":[{"old_text":"beta","replacements":1}],"bytes_written":18})");
  EXPECT_EQ(content_of(docs() / "notes.txt"), "alpha beta alpha\r\n");
  EXPECT_NE(inode_of(docs() / "notes.txt"), inode);
  EXPECT_TRUE(fs::is_symlink(docs() / "link"));
}

TEST_F(FsEdit, AFailedRewriteKeepsTheOldTextAndNoTemporaryFile) {
  set_write_faults({.fail_after_bytes = 2});
  auto r = edit_operation(config_, "docs", {"notes.txt", {{"beta", "BETA"}}});
  set_write_faults({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FilesystemError::internal("failed to write file"));
  EXPECT_EQ(content_of(docs() / "notes.txt"), "alpha beta alpha\r\n");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(docs())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"bin", "link", "notes.txt", "sub"}));
}

// Edits and appends of one file from several threads: every edit lands and no
// append is lost, which a read-then-rename without the file's lock would allow.
TEST_F(FsEdit, ConcurrentChangesOfOneFileAllLand) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::string text;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) text += fmt::format("[{}.{}]\n", t, i);
  write_file(docs() / "shared.txt", text);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        bool ok = true;
        if (t % 2 == 0) {
          auto key = fmt::format("[{}.{}]", t, i);
          ok = edit_operation(config_, "docs", {"shared.txt", {{key, fmt::format("<{}.{}>", t, i)}}}).has_value();
        } else {
          ok = append_operation(config_, "docs", {"shared.txt", fmt::format("+{}.{}\n", t, i), std::nullopt, false})
                   .has_value();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto result = content_of(docs() / "shared.txt");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      auto expected = t % 2 == 0 ? fmt::format("<{}.{}>\n", t, i) : fmt::format("+{}.{}\n", t, i);
      EXPECT_NE(result.find(expected), std::string::npos) << expected;
    }
  }
  EXPECT_EQ(result.find("[0."), std::string::npos);
}

}  // namespace
}  // namespace relay::plugins::filesystem
