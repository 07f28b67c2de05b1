// The filesystem plugin through the real server, with signed requests.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/filesystem/fs_server_support.hpp"

namespace relay::testing {
namespace {

class FilesystemServerTest : public FsServerSuite<FilesystemServerTest> {
 public:
  static std::vector<config::FilesystemMountConfig> make_mounts(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / ".git");
    std::filesystem::create_directories(root / "src" / "deep");
    std::filesystem::create_directories(root / "build");
    std::ofstream(root / ".gitignore") << "build/\n*.log\n";
    std::ofstream(root / "src" / ".ignore") << "secret.txt\n";
    for (auto rel : {"README.md", "a.log", "build/out.o", "src/main.cpp", "src/secret.txt", "src/deep/z.txt"})
      std::ofstream(root / rel) << "x";
    std::filesystem::create_symlink("/etc", root / "escape");
    return {{"docs", root, false}};
  }
};

TEST_F(FilesystemServerTest, RecursiveListHonoursIgnoreFilesAndIsSorted) {
  auto r = post("/api/filesystem/docs/list", R"({"recursive": true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = nlohmann::json::parse(r.body);
  std::vector<std::string> paths;
  for (auto& e : body["entries"]) paths.push_back(e["path"]);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (std::string p : {"README.md", "src/main.cpp", "src/deep/z.txt"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  for (std::string p : {"a.log", "build", "build/out.o", "src/secret.txt"})
    EXPECT_EQ(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
}

TEST_F(FilesystemServerTest, RefusesPathsOutOfTheMount) {
  auto dots = post("/api/filesystem/docs/list", R"({"path": "../x"})");
  EXPECT_EQ(dots.status, 400u);
  EXPECT_EQ(dots.body, R"({"error":".. is not allowed"})");
  auto link = post("/api/filesystem/docs/list", R"({"path": "escape"})");
  EXPECT_EQ(link.status, 400u);
  EXPECT_EQ(link.body, R"({"error":"path escapes mount 'docs'"})");
}

TEST_F(FilesystemServerTest, ListsTheMounts) {
  auto r = signed_once(fs().server(), fs().creds(), SignedCall{.target = "/api/filesystem/mounts"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"mounts":[{"name":"docs","readonly":false}]})");
}

}  // namespace
}  // namespace relay::testing
