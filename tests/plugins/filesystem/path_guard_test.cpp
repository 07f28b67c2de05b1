#include "plugins/filesystem/path_guard.hpp"

#include <gtest/gtest.h>

#include "plugins/filesystem/fs_support.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// mount/ with a file, a folder, links that stay inside and links that leave;
// outside/ beside it holds what must never be reached.
class PathGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_ / "outside" / "secret", "s");
    write_file(tmp_ / "mount" / "sub" / "file.txt", "hello");
    write_file(tmp_ / "mount" / "a", "just a");
    write_file(tmp_ / "mount" / "...", "dots");
    fs::create_directory_symlink("../outside", tmp_ / "mount" / "link_out");
    fs::create_directory_symlink("../../outside", tmp_ / "mount" / "sub" / "link_out_mid");
    fs::create_symlink("../../outside/secret", tmp_ / "mount" / "sub" / "link_file_out");
    fs::create_directory_symlink("sub", tmp_ / "mount" / "link_in");
    fs::create_symlink("nowhere", tmp_ / "mount" / "broken");
    auto mounts = mounts_from_config({{"docs", tmp_ / "mount", false}});
    ASSERT_TRUE(mounts) << mounts.error().message();
    mount_ = mounts->front();
  }

  testing::TempDir tmp_;
  FilesystemMount mount_;
};

struct Refusal {
  std::string text;
  bool allow_empty;
  std::uint16_t status;
  std::string message;
};

void expect_refusals(const std::vector<Refusal>& cases, auto resolve) {
  for (const auto& c : cases) {
    auto r = resolve(c.text, c.allow_empty);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    EXPECT_EQ(r.error().status, c.status) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

const std::string kAbs = "absolute paths are not allowed";
const std::string kDots = ".. is not allowed";

TEST_F(PathGuard, ValidationRefusesRootsPrefixesAndDotDotOnEveryPlatform) {
  const std::vector<Refusal> cases = {
      {"", false, 400, "path is required"},
      {"///", false, 400, kAbs},  // only separators: a root, not an empty text
      {"/", true, 400, kAbs},
      {"\\", true, 400, kAbs},
      {"/etc/passwd", true, 400, kAbs},
      {"\\etc", true, 400, kAbs},
      {"\\\\server\\share\\x", true, 400, kAbs},
      {"//server/share/x", true, 400, kAbs},
      {"\\\\?\\C:\\x", true, 400, kAbs},
      {"\\\\.\\COM1", true, 400, kAbs},
      {"C:", true, 400, kAbs},
      {"C:foo", true, 400, kAbs},
      {"c:\\x", true, 400, kAbs},
      {"Z:/x", true, 400, kAbs},
      {"x:y", true, 400, kAbs},  // a drive-relative path
      {"..", true, 400, kDots},
      {"../x", true, 400, kDots},
      {"..\\x", true, 400, kDots},
      {"sub/../sub", true, 400, kDots},  // refused even though it stays inside
      {"sub\\..\\sub", true, 400, kDots},
      {"sub/..", true, 400, kDots},
      {"sub/../", true, 400, kDots},
      {"sub/..\\", true, 400, kDots},
  };
  expect_refusals(cases, [](const std::string& t, bool e) { return validate_relative_path(t, e); });
}

TEST_F(PathGuard, ValidationKeepsTheTextButTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},       {"sub", "sub"},           {"sub/", "sub"},       {"sub///", "sub"},
      {"sub\\", "sub\\"},  // a trailing backslash stays
      {"./sub/./x", "./sub/./x"}, {"...", "..."}, {"a..b/..c", "a..b/..c"}, {"ab:c", "ab:c"}, {"1:", "1:"},
  };
  for (const auto& [text, relative] : cases) {
    auto r = validate_relative_path(text, true);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(r->native(), relative) << text;
  }
}

TEST_F(PathGuard, ResolveExistingRefusals) {
  const std::string not_found = "path not found in mount 'docs'";
  const std::string escapes = "path escapes mount 'docs'";
  const std::vector<Refusal> cases = {
      {"link_out", false, 400, escapes},                 // a link out at the end
      {"link_out/secret", false, 400, escapes},          // at the start
      {"sub/link_out_mid/secret", false, 400, escapes},  // in the middle
      {"sub/link_file_out", false, 400, escapes},        // a file link out
      {"broken", false, 404, not_found},
      {"missing.txt", false, 404, not_found},
      {"sub/missing/deeper", false, 404, not_found},
      {"sub\\", false, 404, not_found},  // on POSIX a backslash is part of the name
      {std::string("a\0b", 3), false, 404, not_found},
      {std::string("sub\0/../..", 10), false, 400, kDots},  // validation comes first
      {std::string("\0", 1), true, 404, not_found},
      {"../mount/a", false, 400, kDots},
      {"/a", false, 400, kAbs},
  };
  expect_refusals(cases, [&](const std::string& t, bool e) { return resolve_existing(mount_, t, e); });
}

TEST_F(PathGuard, ResolveExistingAccepts) {
  const fs::path root = mount_.root;
  struct Case {
    std::string text;
    std::string relative;
    fs::path absolute;
  };
  const Case cases[] = {
      {"", "", root},
      {".", ".", root},
      {"sub", "sub", root / "sub"},
      {"sub/", "sub", root / "sub"},
      {"./sub/./file.txt", "./sub/./file.txt", root / "sub" / "file.txt"},
      {"sub//file.txt", "sub//file.txt", root / "sub" / "file.txt"},
      {"link_in/file.txt", "link_in/file.txt", root / "link_in" / "file.txt"},  // the joined path, not the target
      {"...", "...", root / "..."},
  };
  for (const auto& c : cases) {
    auto r = resolve_existing(mount_, c.text, true);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->mount, "docs");
    EXPECT_EQ(r->root, root);
    EXPECT_EQ(r->relative.native(), c.relative) << c.text;
    EXPECT_EQ(r->absolute, c.absolute) << c.text;
    EXPECT_FALSE(r->read_only);
  }
}

TEST_F(PathGuard, ResolveCreate) {
  const std::vector<Refusal> refusals = {
      {".", false, 400, "path escapes mount 'docs'"},  // the ancestor walk starts above the root
      {"broken", false, 404, "path not found in mount 'docs'"},
      {"link_out", false, 400, "path escapes mount 'docs'"},
      {"link_out/new.txt", false, 400, "path escapes mount 'docs'"},
      {"sub/link_out_mid/new/deeper", false, 400, "path escapes mount 'docs'"},
      {std::string("new\0.txt", 8), false, 404, "path not found in mount 'docs'"},
      {"", false, 400, "path is required"},
      {"new/../x", false, 400, kDots},
  };
  expect_refusals(refusals, [&](const std::string& t, bool e) { return resolve_create(mount_, t, e); });

  for (std::string text : {"new.txt", "sub/new.txt", "sub/file.txt", "x/y/z", "link_in/new.txt"}) {
    auto r = resolve_create(mount_, text, false);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(r->relative.native(), text);
  }
}

TEST_F(PathGuard, VerifyCreateParent) {
  auto shallow = resolve_create(mount_, "sub/new.txt", false);
  ASSERT_TRUE(shallow);
  EXPECT_TRUE(verify_create_parent(*shallow));

  auto deep = resolve_create(mount_, "x/y/z", false);
  ASSERT_TRUE(deep);
  auto missing = verify_create_parent(*deep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (FilesystemError{"parent path not found", 404}));

  // A parent that turned into a link out after resolving.
  ResolvedMountPath swapped = *shallow;
  swapped.absolute = mount_.root / "link_out" / "new.txt";
  auto escaped = verify_create_parent(swapped);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), FilesystemError::bad_request("path escapes mount 'docs'"));
}

TEST_F(PathGuard, EnsureWritableRefusesReadOnlyMounts) {
  auto mounts = mounts_from_config({{"ro", tmp_ / "mount", true}});
  ASSERT_TRUE(mounts);
  auto resolved = resolve_existing(mounts->front(), "sub", false);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->read_only);
  auto refused = ensure_writable(*resolved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (FilesystemError{"mount 'ro' is read-only", 403}));
  EXPECT_TRUE(ensure_writable(*resolve_existing(mount_, "sub", false)));
}

TEST_F(PathGuard, MountsFromConfig) {
  auto mounts = mounts_from_config({{"b", tmp_ / "mount" / "link_in", true}, {"a", tmp_ / "mount", false}});
  ASSERT_TRUE(mounts);
  ASSERT_EQ(mounts->size(), 2u);
  EXPECT_EQ((*mounts)[0].name, "b");
  EXPECT_EQ((*mounts)[0].root, mount_.root / "sub");  // canonical: the link resolved
  EXPECT_TRUE((*mounts)[0].read_only);
  EXPECT_EQ((*mounts)[1].name, "a");

  for (const auto& bad : {tmp_ / "missing", tmp_ / "mount" / "a", tmp_ / "mount" / "broken",
                          fs::path(std::string("/tmp\0x", 6))}) {
    auto r = mounts_from_config({{"ok", tmp_ / "mount", false}, {"bad", bad, false}, {"later", tmp_ / "nope", false}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "filesystem mount 'bad' path must be an existing directory");
  }
}

TEST_F(PathGuard, MountFromConfig) {
  config::Config config;
  config.filesystem.mounts = {{"docs", tmp_ / "mount", false}, {"gone", tmp_ / "gone", false}};
  fs::create_directory(tmp_ / "gone");

  auto docs = mount_from_config(config, "docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->root, mount_.root);

  auto upper = mount_from_config(config, "DOCS");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), (FilesystemError{"unknown mount 'DOCS'", 404}));

  EXPECT_TRUE(mount_from_config(config, "gone"));
  fs::remove(tmp_ / "gone");
  auto gone = mount_from_config(config, "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), FilesystemError::internal("mount 'gone' is unavailable"));
}

TEST(PathGuardHelpers, RelativeStringAndContainment) {
  EXPECT_EQ(relative_string(""), "");
  EXPECT_EQ(relative_string("//a/b"), "a/b");
  EXPECT_EQ(relative_string("a\\b"), "a\\b");
  EXPECT_EQ(relative_string(std::string("bad\xff", 4)), "bad\xEF\xBF\xBD");

  EXPECT_TRUE(path_within("/data/x", "/data"));
  EXPECT_TRUE(path_within("/data", "/data"));
  EXPECT_FALSE(path_within("/database", "/data"));
  EXPECT_FALSE(path_within("/dat", "/data"));
  EXPECT_TRUE(path_within("/anything", "/"));
}

TEST(FilesystemErrorTest, AnswersWithItsStatusAndTheErrorBody) {
  auto r = FilesystemError{"mount 'x' is read-only", 403}.into_response();
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"error":"mount 'x' is read-only"})");
}

}  // namespace
}  // namespace relay::plugins::filesystem
