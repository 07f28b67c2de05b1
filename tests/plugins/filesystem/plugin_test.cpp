#include "plugins/filesystem/mod.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/serve.hpp"
#include "plugins/filesystem/fs_support.hpp"
#include "plugins/filesystem/read_ops.hpp"
#include "util/base64.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::body_of;
using testing::config_with;
using testing::write_file;

std::vector<std::string> paths_of(const json::Value& body) {
  std::vector<std::string> out;
  for (const auto& e : body["entries"]) out.push_back(e["path"].get<std::string>());
  return out;
}

class FsPlugin : public ::testing::Test {
 protected:
  FsPlugin() {
    write_file(tmp_ / "docs" / "b.txt", "bee");
    write_file(tmp_ / "docs" / "a.txt", "hello");
    write_file(tmp_ / "docs" / ".hidden", "h");
    write_file(tmp_ / "docs" / "sub" / "c.md", "see");
    write_file(tmp_ / "docs" / "sub" / ".ignore", "skip/\n");
    write_file(tmp_ / "docs" / "sub" / "skip" / "deep.txt");
    write_file(tmp_ / "outside" / "secret", "s");
    fs::create_directory_symlink("sub", tmp_ / "docs" / "sublink");
    fs::create_symlink("a.txt", tmp_ / "docs" / "alink");
    fs::create_directory_symlink("../outside", tmp_ / "docs" / "out");
    harness_.emplace(config_with({{"docs", tmp_ / "docs", false}, {"ro", tmp_ / "docs" / "sub", true}}));
  }

  http::Response post(std::string target, std::string body) { return harness_->post(std::move(target), std::move(body)); }

  testing::TempDir tmp_;
  std::optional<testing::FsPluginHarness> harness_;
};

TEST_F(FsPlugin, TagNameAndLimit) {
  FilesystemPlugin p;
  EXPECT_EQ(p.tag(), "filesystem");
  EXPECT_EQ(p.name(), "Filesystem");
  EXPECT_EQ(p.max_request_body_bytes(), 1048576u);
}

TEST_F(FsPlugin, InitValidatesAndMakesTheMounts) {
  FilesystemPlugin p;
  EXPECT_TRUE(testing::run_sync(p.init(harness_->state())));

  testing::FsPluginHarness bad_name(config_with({{"Docs", tmp_ / "docs", false}}));
  auto r = testing::run_sync(p.init(bad_name.state()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid filesystem mount name 'Docs': use lower case letters, digits, '-' and '_'");
}

TEST_F(FsPlugin, ServeBuildsThePluginOnlyWhenEnabledWithAMount) {
  auto with_mount = config_with({{"docs", tmp_ / "docs", false}});
  with_mount.audio.enabled = false;  // on by default, and built before filesystem
  with_mount.hue.enabled = false;    // on by default, and built after it
  with_mount.opencode_acp.enabled = false;  // on by default, and built with a mount
  auto built = cli::serve::plugins_for_config(with_mount);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]->tag(), "filesystem");
  auto without_mount = config_with({});
  without_mount.audio.enabled = false;
  without_mount.hue.enabled = false;
  EXPECT_TRUE(cli::serve::plugins_for_config(without_mount).empty());
  with_mount.filesystem.enabled = false;
  EXPECT_TRUE(cli::serve::plugins_for_config(with_mount).empty());
}

TEST_F(FsPlugin, MountsListsNamesAndFlagsButNoRoots) {
  auto r = harness_->call("GET", "/mounts");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"mounts":[{"name":"docs","readonly":false},{"name":"ro","readonly":true}]})");

  fs::create_directory(tmp_ / "gone");
  testing::FsPluginHarness gone(config_with({{"docs", tmp_ / "docs", false}, {"gone", tmp_ / "gone", false}}));
  fs::remove(tmp_ / "gone");
  auto failed = gone.call("GET", "/mounts");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"error":"filesystem mounts are unavailable"})");
}

TEST_F(FsPlugin, BodyConventions) {
  struct Case {
    std::string target, body;
    unsigned status;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"/docs/list", "{}", 200, ""},
      {"/docs/list", R"(["sub", false, false])", 200, ""},
      {"/docs/list", R"(["sub"])", 200, ""},
      {"/docs/list", R"({"depth": 1})", 400,
       "unknown field `depth`, expected one of `path`, `recursive`, `include_hidden`"},
      {"/docs/stat", R"({"paht": ""})", 400, "unknown field `paht`, expected `path` or `follow_symlinks`"},
      {"/docs/list", R"({"path": "", "path": "x"})", 400, "duplicate field `path`"},
      {"/docs/read", "{}", 400, "missing field `path`"},
      {"/docs/read", R"({"path": "a.txt", "encoding": "hex"})", 400,
       "unknown variant `hex`, expected `utf8` or `base64`"},
      {"/docs/list", "null", 400, "invalid type: null, expected struct ListRequest"},
      {"/docs/list", R"("sub")", 400, "invalid type: string \"sub\", expected struct ListRequest"},
      {"/docs/read", R"({"path": "a.txt", "encoding": null, "max_bytes": null})", 200, ""},
      {"/nope/list", "{}", 404, "unknown mount 'nope'"},
      {"/DOCS/list", "{}", 404, "unknown mount 'DOCS'"},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.error.empty()) {
      auto error = body_of(r)["error"].get<std::string>();
      EXPECT_NE(error.find(c.error), std::string::npos) << c.body << " -> " << error;
      EXPECT_EQ(body_of(r).size(), 1u);
    }
  }
  auto no_type = harness_->call("POST", "/docs/list", "{}", "");
  EXPECT_EQ(no_type.status, 400u);
  EXPECT_EQ(no_type.body, R"({"error":"Expected request with `Content-Type: application/json`"})");
}

TEST_F(FsPlugin, ListOfOneDirectory) {
  auto r = post("/docs/list", "{}");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = body_of(r);
  EXPECT_EQ(body["mount"], "docs");
  EXPECT_EQ(body["path"], "");
  EXPECT_EQ(paths_of(body), (std::vector<std::string>{"a.txt", "alink", "b.txt", "out", "sub", "sublink"}));
  const auto& link = body["entries"][5];
  EXPECT_EQ(link["kind"], "symlink");
  EXPECT_EQ(link["size_bytes"], nullptr);

  auto hidden = body_of(post("/docs/list", R"({"include_hidden": true})"));
  EXPECT_EQ(paths_of(hidden),
            (std::vector<std::string>{".hidden", "a.txt", "alink", "b.txt", "out", "sub", "sublink"}));

  // Ignore files play no part here: "skip" is shown.
  auto sub = body_of(post("/docs/list", R"({"path": "sub/"})"));
  EXPECT_EQ(sub["path"], "sub");
  EXPECT_EQ(paths_of(sub), (std::vector<std::string>{"sub/c.md", "sub/skip"}));
}

TEST_F(FsPlugin, RecursiveListHonoursIgnoreFilesAndDoesNotEnterLinks) {
  auto body = body_of(post("/docs/list", R"({"recursive": true})"));
  EXPECT_EQ(paths_of(body), (std::vector<std::string>{"a.txt", "alink", "b.txt", "out", "sub", "sub/c.md", "sublink"}));
  auto hidden = body_of(post("/docs/list", R"({"recursive": true, "include_hidden": true})"));
  EXPECT_EQ(paths_of(hidden), (std::vector<std::string>{".hidden", "a.txt", "alink", "b.txt", "out", "sub",
                                                        "sub/.ignore", "sub/c.md", "sublink"}));
  // The read-only mount lists too; paths are relative to its own root.
  auto ro = body_of(post("/ro/list", R"({"recursive": true})"));
  EXPECT_EQ(ro["mount"], "ro");
  EXPECT_EQ(paths_of(ro), (std::vector<std::string>{"c.md"}));
}

TEST_F(FsPlugin, ListRefusals) {
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"path": "a.txt"})", 400, "list path is not a directory"},
      {R"({"path": "../outside"})", 400, ".. is not allowed"},
      {R"({"path": "out"})", 400, "path escapes mount 'docs'"},
      {R"({"path": "/etc"})", 400, "absolute paths are not allowed"},
      {R"({"path": "C:\\Windows"})", 400, "absolute paths are not allowed"},
      {R"({"path": "sub\u0000/.."})", 400, ".. is not allowed"},
      {R"({"path": "sub\u0000"})", 404, "path not found in mount 'docs'"},
      {R"({"path": "missing"})", 404, "path not found in mount 'docs'"},
  };
  for (const auto& c : cases) {
    auto r = post("/docs/list", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body_of(r)["error"], c.error) << c.body;
  }
}

TEST_F(FsPlugin, ListKeepsAtMostTenThousandEntries) {
  testing::TempDir big;
  for (std::size_t i = 0; i <= kListLimit; ++i) write_file(big / "d" / fmt::format("f{:05}", i));
  testing::FsPluginHarness h(config_with({{"big", big / "d", false}}));
  for (std::string body : {"{}", R"({"recursive": true})"}) {
    auto r = body_of(h.post("/big/list", body));
    auto paths = paths_of(r);
    EXPECT_EQ(paths.size(), kListLimit) << body;
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << body;
  }
}

TEST_F(FsPlugin, ListSortsByteByByte) {
  testing::TempDir t;
  for (std::string name : {"b", "B", "ab", "a-b", "\xC3\xA9", "_", "a/z"}) write_file(t / "d" / name);
  testing::FsPluginHarness h(config_with({{"m", t / "d", false}}));
  auto paths = paths_of(body_of(h.post("/m/list", R"({"recursive": true})")));
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "_", "a", "a-b", "a/z", "ab", "b", "\xC3\xA9"}));
}

TEST_F(FsPlugin, Stat) {
  struct Case {
    std::string body;
    std::string path, name, kind;
    json::Value size;
  };
  const Case cases[] = {
      {"{}", "", "", "directory", nullptr},
      {R"({"path": "alink"})", "alink", "alink", "symlink", nullptr},
      {R"({"path": "alink", "follow_symlinks": true})", "alink", "alink", "file", 5},
      {R"({"path": "sublink/c.md"})", "sublink/c.md", "c.md", "file", 3},
      {R"({"path": "sub/"})", "sub", "sub", "directory", nullptr},
  };
  for (const auto& c : cases) {
    auto r = post("/docs/stat", c.body);
    ASSERT_EQ(r.status, 200u) << c.body << r.body;
    auto body = body_of(r);
    EXPECT_EQ(body["path"], c.path);
    EXPECT_EQ(body["entry"]["path"], c.path) << c.body;
    EXPECT_EQ(body["entry"]["name"], c.name) << c.body;
    EXPECT_EQ(body["entry"]["kind"], c.kind) << c.body;
    EXPECT_EQ(body["entry"]["size_bytes"], c.size) << c.body;
  }
  auto escaped = post("/docs/stat", R"({"path": "out", "follow_symlinks": false})");
  EXPECT_EQ(escaped.status, 400u);
  EXPECT_EQ(escaped.body, R"({"error":"path escapes mount 'docs'"})");
}

TEST_F(FsPlugin, ReadAsTextAndBase64WithLimits) {
  write_file(tmp_ / "docs" / "empty");
  write_file(tmp_ / "docs" / "bin", std::string("\xff\x00\x01", 3));
  write_file(tmp_ / "docs" / "utf", "a\xC3\xA9");  // "é" in its last two bytes

  struct Case {
    std::string body;
    std::string content, encoding;
    bool truncated;
    std::uint64_t bytes_read;
  };
  const Case cases[] = {
      {R"({"path": "a.txt"})", "hello", "utf8", false, 5},
      {R"({"path": "a.txt", "max_bytes": 5})", "hello", "utf8", false, 5},
      {R"({"path": "a.txt", "max_bytes": 4})", "hell", "utf8", true, 4},
      {R"({"path": "a.txt", "max_bytes": 0})", "", "utf8", true, 0},
      {R"({"path": "empty"})", "", "utf8", false, 0},
      {R"({"path": "empty", "encoding": "base64"})", "", "base64", false, 0},
      {R"({"path": "bin", "encoding": "base64"})", "/wAB", "base64", false, 3},
      {R"({"path": "bin", "encoding": "base64", "max_bytes": 1})", "/w==", "base64", true, 1},
      {R"(["a.txt", "utf8", 2])", "he", "utf8", true, 2},
      {R"({"path": "alink"})", "hello", "utf8", false, 5},
  };
  for (const auto& c : cases) {
    auto r = post("/docs/read", c.body);
    ASSERT_EQ(r.status, 200u) << c.body << r.body;
    auto body = body_of(r);
    EXPECT_EQ(body["content"], c.content) << c.body;
    EXPECT_EQ(body["encoding"], c.encoding) << c.body;
    EXPECT_EQ(body["truncated"], c.truncated) << c.body;
    EXPECT_EQ(body["bytes_read"], c.bytes_read) << c.body;
  }
  auto link = body_of(post("/docs/read", R"({"path": "alink"})"));
  EXPECT_EQ(link["entry"]["kind"], "file");  // links followed
  EXPECT_EQ(link["entry"]["size_bytes"], 5);
  std::vector<std::string> order;
  for (const auto& [k, v] : link.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"mount", "path", "content", "encoding", "truncated", "bytes_read", "entry"}));

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"path": "bin"})", R"({"error":"file is not valid UTF-8"})"},
      {R"({"path": "utf", "max_bytes": 2})", R"({"error":"file is not valid UTF-8"})"},
      {R"({"path": ""})", R"({"error":"path is required"})"},
      {R"({"path": "sub"})", R"({"error":"failed to read file"})"},
      {R"({"path": "out/secret"})", R"({"error":"path escapes mount 'docs'"})"},
  };
  for (const auto& [body, answer] : refusals) EXPECT_EQ(post("/docs/read", body).body, answer) << body;
}

TEST_F(FsPlugin, ReadCapsTheLimitAndRefusesFifosWithoutHanging) {
  write_file(tmp_ / "docs" / "big", std::string(kMaxReadLimit + 10, 'x'));
  auto big = body_of(post("/docs/read", R"({"path": "big", "max_bytes": 100000000})"));
  EXPECT_EQ(big["bytes_read"], kMaxReadLimit);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["entry"]["size_bytes"], kMaxReadLimit + 10);

  ASSERT_EQ(::mkfifo((tmp_ / "docs" / "fifo").c_str(), 0600), 0);
  auto fifo = post("/docs/read", R"({"path": "fifo"})");
  EXPECT_EQ(fifo.status, 500u);
  EXPECT_EQ(fifo.body, R"({"error":"failed to read file"})");
  auto null_dev = post("/docs/list", R"({"path": "fifo"})");
  EXPECT_EQ(null_dev.body, R"({"error":"list path is not a directory"})");
}

}  // namespace
}  // namespace relay::plugins::filesystem
