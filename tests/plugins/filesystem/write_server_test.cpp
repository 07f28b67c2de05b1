// Writing, editing and making entries through the real server, with signed requests.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "plugins/filesystem/fs_server_support.hpp"

namespace relay::testing {
namespace {

namespace fs = std::filesystem;

class FilesystemWriteServerTest : public FsServerSuite<FilesystemWriteServerTest> {
 public:
  static std::vector<config::FilesystemMountConfig> make_mounts(const std::filesystem::path& root) {
    fs::create_directories(root / "docs");
    fs::create_directories(root / "locked");
    return {{"docs", root / "docs", false}, {"locked", root / "locked", true}};
  }

 protected:
  static std::string on_disk(const std::string& rel) {
    auto data = platform::read_file(dir() / "docs" / rel);
    return data ? *data : "<missing>";
  }
};

TEST_F(FilesystemWriteServerTest, WriteEditWithReplaceAllAndReadBack) {
  auto write = post("/api/filesystem/docs/write",
                    R"({"path": "notes/todo.txt", "content": "- tea\n- milk\n- tea\n", "create_parents": true})");
  ASSERT_EQ(write.status, 200u) << write.body;
  EXPECT_EQ(write.body, R"({"mount":"docs","path":"notes/todo.txt","bytes_written":19,"created":true})");

  auto edit = post("/api/filesystem/docs/edit",
                   R"({"path": "notes/todo.txt", "edits": [{"old_text": "tea", "new_text": "coffee", "replace_all": true}]})");
  ASSERT_EQ(edit.status, 200u) << edit.body;
  EXPECT_EQ(edit.body,
            R"({"mount":"docs","path":"notes/todo.txt","applied":[{"old_text":"tea","replacements":2}],"bytes_written":25})");

  auto read = post("/api/filesystem/docs/read", R"({"path": "notes/todo.txt"})");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(nlohmann::json::parse(read.body)["content"], "- coffee\n- milk\n- coffee\n");
}

TEST_F(FilesystemWriteServerTest, AWrongEditCountAnswers409AndChangesNothing) {
  ASSERT_EQ(post("/api/filesystem/docs/write", R"({"path": "count.txt", "content": "x x", "overwrite": true})").status,
            200u);
  const std::pair<std::string, std::string> edits[] = {
      {"x", "false"},  // twice without replace_all
      {"y", "true"},   // not at all
  };
  for (const auto& [old_text, all] : edits) {
    auto r = post("/api/filesystem/docs/edit",
                  fmt::format(R"({{"path": "count.txt", "edits": [{{"old_text": "{}", "new_text": "z", "replace_all": {}}}]}})",
                              old_text, all));
    EXPECT_EQ(r.status, 409u) << old_text;
    EXPECT_EQ(r.body, R"({"error":"edit match cardinality conflict"})");
    EXPECT_EQ(on_disk("count.txt"), "x x");
  }
}

// One edit could otherwise ask for some 10^11 bytes (a one-byte match in a
// 1 MiB file replaced by 100 000 bytes), or read a file of any size.
TEST_F(FilesystemWriteServerTest, EditsBeyondTheMemoryLimitAreRefusedAndChangeNothing) {
  const std::string mebibyte(1 << 20, 'x');
  write_file(dir() / "docs" / "wide.txt", mebibyte);
  auto blown = post("/api/filesystem/docs/edit",
                    fmt::format(R"({{"path": "wide.txt", "edits": [{{"old_text": "x", "new_text": "{}", "replace_all": true}}]}})",
                                std::string(100000, 'y')));
  EXPECT_EQ(blown.status, 400u);
  EXPECT_EQ(blown.body, R"({"error":"edited text would exceed the 256 MiB edit limit"})");
  EXPECT_TRUE(on_disk("wide.txt") == mebibyte);

  // A sparse file just over the limit: it takes no disk and is never read.
  const auto huge = dir() / "docs" / "huge.txt";
  write_file(huge, "abc");
  fs::resize_file(huge, (std::uintmax_t{256} << 20) + 1);
  auto too_big = post("/api/filesystem/docs/edit",
                      R"({"path": "huge.txt", "edits": [{"old_text": "abc", "new_text": "x"}]})");
  EXPECT_EQ(too_big.status, 400u);
  EXPECT_EQ(too_big.body, R"({"error":"file exceeds the 256 MiB edit limit"})");
  EXPECT_EQ(fs::file_size(huge), (std::uintmax_t{256} << 20) + 1);

  // Within the limit the same kind of edit still lands.
  auto fits = post("/api/filesystem/docs/edit",
                   R"({"path": "wide.txt", "edits": [{"old_text": "x", "new_text": "yy", "replace_all": true}]})");
  EXPECT_EQ(fits.status, 200u) << fits.body;
  EXPECT_TRUE(on_disk("wide.txt") == std::string(2 << 20, 'y'));
}

TEST_F(FilesystemWriteServerTest, AppendMkdirAndTheReadOnlyMount) {
  EXPECT_EQ(post("/api/filesystem/docs/mkdir", R"({"path": "logs"})").body,
            R"({"mount":"docs","path":"logs","created":true})");
  EXPECT_EQ(post("/api/filesystem/docs/append", R"({"path": "logs/a.log", "content": "one\n", "create": true})").body,
            R"({"mount":"docs","path":"logs/a.log","bytes_written":4})");
  EXPECT_EQ(post("/api/filesystem/docs/append", R"({"path": "logs/a.log", "content": "dHdvCg==", "encoding": "base64"})")
                .body,
            R"({"mount":"docs","path":"logs/a.log","bytes_written":4})");
  EXPECT_EQ(on_disk("logs/a.log"), "one\ntwo\n");

  const std::pair<std::string, std::string> changes[] = {
      {"write", R"({"path": "f", "content": "x"})"},
      {"append", R"({"path": "f", "content": "x", "create": true})"},
      {"mkdir", R"({"path": "d"})"},
      {"edit", R"({"path": ".", "edits": [{"old_text": "a", "new_text": "b"}]})"},
  };
  for (const auto& [route, body] : changes) {
    auto r = post("/api/filesystem/locked/" + route, body);
    EXPECT_EQ(r.status, 403u) << route;
    EXPECT_EQ(r.body, R"({"error":"mount 'locked' is read-only"})") << route;
  }
  EXPECT_TRUE(fs::is_empty(dir() / "locked"));
}

TEST_F(FilesystemWriteServerTest, ARefusedBodyIsNotLogged) {
  auto refused = post("/api/filesystem/docs/write", R"({"path": "quiet-marker", "content": "x", "extra": 1})");
  EXPECT_EQ(refused.status, 400u);
  auto accepted = post("/api/filesystem/docs/write", R"({"path": "loud-marker", "content": "x"})");
  EXPECT_EQ(accepted.status, 200u);
  ASSERT_TRUE(fs().server().wait_for_log("operation=write mount=docs path=loud-marker"));
  EXPECT_EQ(fs().server().log().find("quiet-marker"), std::string::npos);
}

}  // namespace
}  // namespace relay::testing
