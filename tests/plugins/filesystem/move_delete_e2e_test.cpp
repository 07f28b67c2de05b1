// Move and delete through the real server, with signed requests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/filesystem/change_support.hpp"
#include "plugins/filesystem/fs_server_support.hpp"

namespace relay::testing {
namespace {

class MoveDeleteServerTest : public FsServerSuite<MoveDeleteServerTest> {
 public:
  static std::vector<config::FilesystemMountConfig> make_mounts(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "rw");
    return {{"rw", root / "rw", false}, {"ro", root / "rw", true}};
  }

 protected:
  static std::filesystem::path at(const std::string& rel) { return dir() / "rw" / rel; }

  struct Exchange {
    std::string target, body;
    unsigned status;
    std::string answer;
  };
  // Sends each request in turn and expects its exact answer.
  static void expect_answers(const std::vector<Exchange>& exchanges) {
    for (const auto& e : exchanges) {
      auto r = post(e.target, e.body);
      EXPECT_EQ(r.status, e.status) << e.target << " " << e.body;
      EXPECT_EQ(r.body, e.answer) << e.target << " " << e.body;
    }
  }
};

TEST_F(MoveDeleteServerTest, MoveOntoAnotherHardLinkOfTheSourceRemovesTheSourceName) {
  write_file(at("hl/a.txt"), "a");
  std::filesystem::create_hard_link(at("hl/a.txt"), at("hl/b.txt"));
  expect_answers({
      {"/api/filesystem/rw/move", R"({"from_path": "hl/a.txt", "to_path": "hl/b.txt"})", 409,
       R"({"error":"destination already exists"})"},
      {"/api/filesystem/rw/move", R"({"from_path": "hl/a.txt", "to_path": "hl/b.txt", "overwrite": true})", 200,
       R"({"mount":"rw","from_path":"hl/a.txt","to_path":"hl/b.txt","moved":true})"},
  });
  EXPECT_EQ(describe(at("hl/a.txt")), "-");
  EXPECT_EQ(describe(at("hl/b.txt")), "a");
  EXPECT_EQ(std::filesystem::hard_link_count(at("hl/b.txt")), 1u);
}

TEST_F(MoveDeleteServerTest, MoveRefusesThenReplacesWithOverwrite) {
  write_file(at("mv/a.txt"), "a");
  write_file(at("mv/b.txt"), "b");
  expect_answers({
      {"/api/filesystem/rw/move", R"({"from_path": "mv/a.txt", "to_path": "mv/b.txt"})", 409,
       R"({"error":"destination already exists"})"},
      {"/api/filesystem/rw/move", R"({"from_path": "mv/a.txt", "to_path": "mv/none/b.txt"})", 404,
       R"({"error":"parent path not found"})"},
      {"/api/filesystem/rw/move", R"({"from_path": "mv", "to_path": "mv/inside"})", 500,
       R"({"error":"failed to move path"})"},
      {"/api/filesystem/rw/move", R"(["mv/a.txt", "mv/b.txt", true])", 200,
       R"({"mount":"rw","from_path":"mv/a.txt","to_path":"mv/b.txt","moved":true})"},
      {"/api/filesystem/rw/move", R"({"from_path": "mv/a.txt", "to_path": "mv/c.txt"})", 404,
       R"({"error":"path not found in mount 'rw'"})"},
  });
  EXPECT_EQ(describe(at("mv/b.txt")), "a");
  EXPECT_EQ(describe(at("mv/a.txt")), "-");
  EXPECT_TRUE(fs().server().wait_for_log(
      "filesystem operation requested operation=move mount=rw path=mv/a.txt"))
      << fs().server().log();
}

TEST_F(MoveDeleteServerTest, DeleteAnswers) {
  write_file(at("del/d/f.txt"), "f");
  write_file(at("del/file"), "x");
  expect_answers({
      {"/api/filesystem/rw/delete", R"({"path": "del/d"})", 409, R"({"error":"directory is not empty"})"},
      {"/api/filesystem/rw/delete", R"({"path": "del/d/", "recursive": true})", 200,
       R"({"mount":"rw","path":"del/d","deleted":true})"},
      {"/api/filesystem/rw/delete", R"({"path": "del/d/", "missing_ok": true})", 200,
       R"({"mount":"rw","path":"del/d/","deleted":false})"},
      {"/api/filesystem/rw/delete", R"({"path": "del/d", "recursive": true})", 404,
       R"({"error":"path not found in mount 'rw'"})"},
      {"/api/filesystem/rw/delete", R"(["del/file"])", 200, R"({"mount":"rw","path":"del/file","deleted":true})"},
      {"/api/filesystem/rw/delete", R"({"path": "."})", 400, R"({"error":"path is required"})"},
  });
  EXPECT_EQ(describe(at("del")), "/");
  EXPECT_EQ(describe(at("del/d")), "-");
}

TEST_F(MoveDeleteServerTest, ReadOnlyMountRefusesChangesAfterThePathChecks) {
  write_file(at("ro/keep.txt"), "k");
  expect_answers({
      {"/api/filesystem/ro/move", R"({"from_path": "ro/keep.txt", "to_path": "ro/moved.txt"})", 403,
       R"({"error":"mount 'ro' is read-only"})"},
      {"/api/filesystem/ro/delete", R"({"path": "ro/keep.txt"})", 403, R"({"error":"mount 'ro' is read-only"})"},
      {"/api/filesystem/ro/move", R"({"from_path": "ro/none", "to_path": "ro/x"})", 404,
       R"({"error":"path not found in mount 'ro'"})"},
      {"/api/filesystem/ro/delete", R"({"path": "ro/../x"})", 400, R"({"error":".. is not allowed"})"},
      {"/api/filesystem/ro/delete", R"({"path": "ro/none", "missing_ok": true})", 200,
       R"({"mount":"ro","path":"ro/none","deleted":false})"},
  });
  EXPECT_EQ(describe(at("ro/keep.txt")), "k");
  EXPECT_EQ(describe(at("ro/moved.txt")), "-");
}

TEST_F(MoveDeleteServerTest, BodiesFollowTheRequestConventions) {
  struct Case {
    std::string target, body, error;
  };
  const Case cases[] = {
      {"/api/filesystem/rw/move", R"({"from_path": "a", "to_path": "b", "force": true})",
       "unknown field `force`, expected one of `from_path`, `to_path`, `overwrite`"},
      {"/api/filesystem/rw/move", R"({"from_path": "a"})", "missing field `to_path`"},
      {"/api/filesystem/rw/move", R"(["a"])", "invalid length 1, expected struct MoveRequest with 3 elements"},
      {"/api/filesystem/rw/delete", R"({"path": "a", "recurse": true})",
       "unknown field `recurse`, expected one of `path`, `recursive`, `missing_ok`"},
      {"/api/filesystem/rw/delete", R"({"path": "a", "path": "b"})", "duplicate field `path`"},
      {"/api/filesystem/rw/delete", R"({"recursive": true})", "missing field `path`"},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["error"].is_string()) << r.body;
    EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos) << c.body << " -> " << r.body;
  }
}

}  // namespace
}  // namespace relay::testing
