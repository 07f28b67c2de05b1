// Grep through the real server, with signed requests.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/filesystem/fs_server_support.hpp"

namespace relay::testing {
namespace {

class GrepServerTest : public FsServerSuite<GrepServerTest> {
 public:
  static std::vector<config::FilesystemMountConfig> make_mounts(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / ".git");
    std::filesystem::create_directories(root / "src");
    std::filesystem::create_directories(root / "build");
    std::ofstream(root / ".gitignore") << "build/\n*.log\n";
    std::ofstream(root / "src" / "main.cpp") << "int main() {\r\n  return 0; // TODO\r\n}\r\n";
    std::ofstream(root / "build" / "gen.cpp") << "// TODO generated\n";
    std::ofstream(root / "run.log") << "TODO in a log\n";
    std::ofstream(root / "README.md") << "# Project\n\nSee the todo list.\n";
    return {{"docs", root, false}, {"ro", root / "src", true}};
  }
};

TEST_F(GrepServerTest, FindsLinesOutsideIgnoredFiles) {
  auto r = post("/api/filesystem/docs/grep", R"({"pattern": "todo", "include": "*.cpp"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"({"mount":"docs","path":"","matches":[{"path":"src/main.cpp","line_number":2,)"
            R"("line":"  return 0; // TODO"}],"truncated":false})");

  auto all = nlohmann::json::parse(post("/api/filesystem/docs/grep", R"({"pattern": "\\btodo\\b"})").body);
  std::vector<std::string> paths;
  for (auto& m : all["matches"]) paths.push_back(m["path"]);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "src/main.cpp"}));

  auto ro = post("/api/filesystem/ro/grep", R"({"pattern": "^}$", "max_matches": 1})");
  EXPECT_EQ(ro.body, R"({"mount":"ro","path":"","matches":[{"path":"main.cpp","line_number":3,"line":"}"}],)"
                     R"("truncated":true})");
}

TEST_F(GrepServerTest, AnswersRefusalsWithTheirStatus) {
  struct Case {
    std::string target, body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/filesystem/docs/grep", R"({"pattern": ""})", 400, R"({"error":"pattern is required"})"},
      {"/api/filesystem/docs/grep", R"j({"pattern": "a(?<=b)"})j", 400, R"({"error":"invalid grep pattern"})"},
      {"/api/filesystem/docs/grep", R"({"pattern": "a", "context_lines": 6})", 400,
       R"({"error":"context_lines exceeds limit"})"},
      {"/api/filesystem/none/grep", R"({"pattern": "a"})", 404, R"({"error":"unknown mount 'none'"})"},
      {"/api/filesystem/docs/grep", R"({"pattern": "a", "path": "nope"})", 404,
       R"({"error":"path not found in mount 'docs'"})"},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

}  // namespace
}  // namespace relay::testing
