#include "plugins/filesystem/move_ops.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/filesystem/change_support.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::Tree;
using testing::change_config;

struct MoveCase {
  std::string label;
  std::string mount;
  MoveRequest req;
  unsigned status;  // 200: moved
  std::string error;
  Tree after;
};

TEST(MoveOperation, Table) {
  const Tree untouched = {{"file.txt", "src"}, {"other.txt", "dst"}, {"dir/inner.txt", "in"},
                          {"dir/sub/deep.txt", "deep"}, {"target/x.txt", "x"}};
  const MoveCase cases[] = {
      {"file to a new name", "m", {"file.txt", "new.txt", false}, 200, "", {{"new.txt", "src"}, {"file.txt", "-"}}},
      {"onto a file", "m", {"file.txt", "other.txt", false}, 409, "destination already exists", untouched},
      {"onto a file, overwrite", "m", {"file.txt", "other.txt", true}, 200, "",
       {{"other.txt", "src"}, {"file.txt", "-"}}},
      {"file onto a folder, overwrite", "m", {"file.txt", "target", true}, 200, "",
       {{"target", "src"}, {"file.txt", "-"}}},
      {"folder onto a folder", "m", {"dir", "target", false}, 409, "destination already exists", untouched},
      {"folder onto a folder, overwrite", "m", {"dir", "target", true}, 200, "",
       {{"target/inner.txt", "in"}, {"target/sub/deep.txt", "deep"}, {"target/x.txt", "-"}, {"dir", "-"}}},
      {"folder onto a link to a folder, overwrite", "m", {"dir", "dlink", true}, 200, "",
       {{"dlink/inner.txt", "in"}, {"target/x.txt", "x"}, {"dir", "-"}}},
      {"folder to a new name", "m", {"dir/", "moved", false}, 200, "",
       {{"moved/inner.txt", "in"}, {"moved/sub/deep.txt", "deep"}, {"dir", "-"}}},
      {"onto itself", "m", {"file.txt", "file.txt", false}, 409, "destination already exists", untouched},
      {"onto itself, overwrite", "m", {"file.txt", "./file.txt", true}, 200, "", untouched},
      {"folder onto itself, overwrite", "m", {"dir", "dir/", true}, 200, "", untouched},
      {"into itself", "m", {"dir", "dir/sub/new", false}, 500, "failed to move path", untouched},
      {"into itself, overwrite", "m", {"dir", "dir/sub", true}, 500, "failed to move path", untouched},
      {"onto the folder holding it, overwrite", "m", {"dir/sub", "dir", true}, 500, "failed to move path", untouched},
      {"link to a file", "m", {"flink", "moved", false}, 200, "", {{"moved", "@file.txt"}, {"file.txt", "src"}}},
      {"parent missing", "m", {"file.txt", "nope/new.txt", false}, 404, "parent path not found",
       {{"file.txt", "src"}, {"nope", "-"}}},
      {"missing source", "m", {"missing", "x", false}, 404, "path not found in mount 'm'", {{"x", "-"}}},
      {"empty source", "m", {"", "x", false}, 400, "path is required", {}},
      {"empty destination", "m", {"file.txt", "", false}, 400, "path is required", untouched},
      {"the mount root", "m", {".", "x", true}, 400, "path is required", {{"x", "-"}}},
      {"onto the mount root", "m", {"file.txt", ".", true}, 400, "path escapes mount 'm'", untouched},
      {"dots", "m", {"../outside", "x", false}, 400, ".. is not allowed", {}},
      {"source out of the mount", "m", {"out/secret", "x", false}, 400, "path escapes mount 'm'", {{"x", "-"}}},
      {"destination out of the mount", "m", {"file.txt", "out/x", false}, 400, "path escapes mount 'm'", untouched},
      {"read-only", "ro", {"file.txt", "new.txt", false}, 403, "mount 'ro' is read-only", untouched},
      {"read-only, missing source", "ro", {"missing", "x", false}, 404, "path not found in mount 'ro'", {}},
      {"read-only, dots", "ro", {"file.txt", "../x", false}, 400, ".. is not allowed", untouched},
      {"unknown mount", "nope", {"file.txt", "x", false}, 404, "unknown mount 'nope'", untouched},
  };
  for (const auto& c : cases) {
    testing::TempDir base;
    testing::make_change_tree(base.path());
    auto r = move_operation(change_config(base.path()), c.mount, c.req);
    if (c.status == 200) {
      ASSERT_TRUE(r) << c.label << ": " << r.error().message;
      EXPECT_EQ(r->mount, c.mount) << c.label;
      EXPECT_TRUE(r->moved);
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error(), (FilesystemError{c.error, static_cast<std::uint16_t>(c.status)})) << c.label;
    }
    testing::expect_tree(base / "m", c.after, c.label);
    EXPECT_EQ(testing::describe(base / "outside" / "secret"), "s") << c.label;
    EXPECT_TRUE(testing::aside_leftovers(base / "m").empty()) << c.label;
  }
}

TEST(MoveOperation, AnswersTheRelativePaths) {
  testing::TempDir base;
  testing::make_change_tree(base.path());
  auto r = move_operation(change_config(base.path()), "m", {"./dir/sub/", "empty/sub", false});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->from_path, "./dir/sub");
  EXPECT_EQ(r->to_path, "empty/sub");
  EXPECT_EQ(testing::describe(base / "m" / "empty" / "sub" / "deep.txt"), "deep");
}

TEST(MoveOperation, SameEntryUnderAnotherNameIsLeftAloneButAnotherHardLinkTakesTheSourcesPlace) {
  // One entry named two ways (through a link to its folder) stays as it is;
  // a second hard link of the file is another entry, and a rename between the
  // two would do nothing, so the source's name is removed.
  struct Case {
    std::string label, from, to;
    Tree after;
  };
  const Case cases[] = {
      {"through a link to the folder", "dlink/x.txt", "target/x.txt", {{"target/x.txt", "x"}, {"dlink", "@target"}}},
      {"a hard link beside it", "file.txt", "hard", {{"file.txt", "-"}, {"hard", "src"}}},
      {"a hard link in another folder", "file.txt", "dir/hard", {{"file.txt", "-"}, {"dir/hard", "src"}}},
  };
  for (const auto& c : cases) {
    testing::TempDir base;
    testing::make_change_tree(base.path());
    const auto m = base / "m";
    fs::create_hard_link(m / "file.txt", m / "hard");
    fs::create_hard_link(m / "file.txt", m / "dir" / "hard");
    auto r = move_operation(change_config(base.path()), "m", {c.from, c.to, true});
    ASSERT_TRUE(r) << c.label << ": " << r.error().message;
    testing::expect_tree(m, c.after, c.label);
    EXPECT_TRUE(testing::aside_leftovers(m).empty()) << c.label;
  }
}

TEST(MovePath, PutsTheDestinationBackWhenTheRenameFails) {
  // A source that vanished after it was resolved makes the rename fail after
  // the destination was set aside.
  for (std::string dest : {"other.txt", "target"}) {
    testing::TempDir base;
    testing::make_change_tree(base.path());
    const auto m = base / "m";
    auto mount = mount_from_config(change_config(base.path()), "m");
    ASSERT_TRUE(mount);
    auto source = resolve_existing(*mount, "file.txt", false);
    auto destination = resolve_create(*mount, dest, false);
    ASSERT_TRUE(source && destination);
    fs::remove(m / "file.txt");

    auto r = move_path(*source, *destination, true);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error(), FilesystemError::internal("failed to move path")) << dest;
    const std::string escape = "@" + (base / "outside").string();
    testing::expect_tree(m, {{"other.txt", "dst"}, {"target/x.txt", "x"}, {"target/escape", escape}}, dest);
    EXPECT_TRUE(testing::aside_leftovers(m).empty()) << dest;
  }
}

}  // namespace
}  // namespace relay::plugins::filesystem
