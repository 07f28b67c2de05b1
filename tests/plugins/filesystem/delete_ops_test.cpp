#include "plugins/filesystem/delete_ops.hpp"

#include <gtest/gtest.h>

#include "plugins/filesystem/change_support.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::Tree;
using testing::change_config;

struct DeleteCase {
  std::string mount;
  DeleteRequest req;
  unsigned status;       // 200: answered
  std::string answer;    // the path answered, or the error
  bool deleted = false;  // with status 200
  Tree after;
};

TEST(DeleteOperation, Table) {
  const Tree untouched = {{"file.txt", "src"}, {"dir/inner.txt", "in"}, {"dir/sub/deep.txt", "deep"},
                          {"target/x.txt", "x"}, {"empty", "/"}, {"flink", "@file.txt"}, {"dlink", "@target"}};
  const DeleteCase cases[] = {
      {"m", {"file.txt", false, false}, 200, "file.txt", true, {{"file.txt", "-"}, {"flink", "@file.txt"}}},
      {"m", {"file.txt", true, false}, 200, "file.txt", true, {{"file.txt", "-"}}},
      {"m", {"empty/", false, false}, 200, "empty", true, {{"empty", "-"}}},
      {"m", {"dir", false, false}, 409, "directory is not empty", false, untouched},
      {"m", {"dir/", true, false}, 200, "dir", true, {{"dir", "-"}, {"file.txt", "src"}}},
      {"m", {"./dir/./sub", true, false}, 200, "./dir/./sub", true, {{"dir/sub", "-"}, {"dir/inner.txt", "in"}}},
      {"m", {"target", true, false}, 200, "target", true, {{"target", "-"}, {"dlink", "@target"}}},
      {"m", {"flink", false, false}, 200, "flink", true, {{"flink", "-"}, {"file.txt", "src"}}},
      {"m", {"dlink", true, false}, 200, "dlink", true, {{"dlink", "-"}, {"target/x.txt", "x"}}},
      {"m", {"dlink", false, false}, 409, "directory is not empty", false, untouched},
      {"m", {"dlink/x.txt", false, false}, 200, "dlink/x.txt", true, {{"target/x.txt", "-"}, {"dlink", "@target"}}},
      {"m", {"missing", false, false}, 404, "path not found in mount 'm'", false, untouched},
      {"m", {"missing/", false, true}, 200, "missing/", false, untouched},
      {"m", {"out", true, true}, 400, "path escapes mount 'm'", false, {{"out", "@../outside"}}},
      {"m", {"../outside", true, true}, 400, ".. is not allowed", false, untouched},
      {"m", {"", true, false}, 400, "path is required", false, untouched},
      {"m", {".", true, false}, 400, "path is required", false, untouched},
      {"m", {"./", false, true}, 400, "path is required", false, untouched},
      {"ro", {"file.txt", false, false}, 403, "mount 'ro' is read-only", false, untouched},
      {"ro", {"dir", true, false}, 403, "mount 'ro' is read-only", false, untouched},
      {"ro", {"missing", false, true}, 200, "missing", false, untouched},
      {"ro", {"missing", false, false}, 404, "path not found in mount 'ro'", false, untouched},
      {"ro", {"a/../file.txt", false, false}, 400, ".. is not allowed", false, untouched},
      {"nope", {"file.txt", false, true}, 404, "unknown mount 'nope'", false, untouched},
  };
  for (const auto& c : cases) {
    const std::string label = c.mount + ":" + c.req.path;
    testing::TempDir base;
    testing::make_change_tree(base.path());
    auto r = delete_operation(change_config(base.path()), c.mount, c.req);
    if (c.status == 200) {
      ASSERT_TRUE(r) << label << ": " << r.error().message;
      EXPECT_EQ(r->mount, c.mount) << label;
      EXPECT_EQ(r->path, c.answer) << label;
      EXPECT_EQ(r->deleted, c.deleted) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), (FilesystemError{c.answer, static_cast<std::uint16_t>(c.status)})) << label;
    }
    testing::expect_tree(base / "m", c.after, label);
    EXPECT_EQ(testing::describe(base / "outside" / "secret"), "s") << label;
  }
}

TEST(DeleteOperation, RecursiveDeleteRemovesLinksToOutsideWithoutEnteringThem) {
  testing::TempDir base;
  testing::make_change_tree(base.path());
  const auto m = base / "m";
  testing::write_file(base / "outside" / "nested" / "keep.txt", "k");
  fs::create_directories(m / "tree" / "a" / "b");
  fs::create_directory_symlink(base / "outside", m / "tree" / "a" / "b" / "to-outside");
  fs::create_symlink(base / "outside" / "secret", m / "tree" / "a" / "secret-link");
  fs::create_directory_symlink("../..", m / "tree" / "a" / "up");  // back to the mount root

  auto r = delete_operation(change_config(base.path()), "m", {"tree", true, false});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::describe(m / "tree"), "-");
  testing::expect_tree(base.path(), {{"outside/secret", "s"}, {"outside/nested/keep.txt", "k"}, {"m/file.txt", "src"},
                              {"m/dir/inner.txt", "in"}}, "tree");
}

}  // namespace
}  // namespace relay::plugins::filesystem
