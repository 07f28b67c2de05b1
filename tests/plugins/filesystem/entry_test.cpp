#include "plugins/filesystem/entry.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "plugins/filesystem/fs_support.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(EntryMeta, DescribesFilesFoldersAndLinks) {
  testing::TempDir tmp;
  fs::path root = *canonicalize(tmp.path());
  write_file(root / "dir" / "file.txt", "12345");
  fs::create_symlink("dir/file.txt", root / "link");
  fs::create_directory_symlink("dir", root / "dirlink");
  ::chmod((root / "dir" / "file.txt").c_str(), 0444);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
  ::utimensat(AT_FDCWD, (root / "dir" / "file.txt").c_str(), times, 0);

  auto file = entry_meta(root, root / "dir" / "file.txt", false);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, "dir/file.txt");
  EXPECT_EQ(file->name, "file.txt");
  EXPECT_EQ(file->kind, FilesystemEntryKind::file);
  EXPECT_EQ(file->size_bytes, 5u);
  EXPECT_TRUE(file->readonly);
  EXPECT_EQ(file->modified_at, "2023-11-14T22:13:20.500Z");

  struct Case {
    fs::path path;
    bool follow;
    FilesystemEntryKind kind;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {root, false, FilesystemEntryKind::directory, std::nullopt},
      {root / "dir", false, FilesystemEntryKind::directory, std::nullopt},
      {root / "link", false, FilesystemEntryKind::symlink, std::nullopt},
      {root / "link", true, FilesystemEntryKind::file, 5},
      {root / "dirlink", false, FilesystemEntryKind::symlink, std::nullopt},
      {root / "dirlink", true, FilesystemEntryKind::directory, std::nullopt},
  };
  for (const auto& c : cases) {
    auto meta = entry_meta(root, c.path, c.follow);
    ASSERT_TRUE(meta) << c.path;
    EXPECT_EQ(meta->kind, c.kind) << c.path;
    EXPECT_EQ(meta->size_bytes, c.size) << c.path;
  }

  auto top = entry_meta(root, root, false);
  EXPECT_EQ(top->path, "");
  EXPECT_EQ(top->name, "");
  EXPECT_FALSE(top->readonly);

  json::WriteState ws;
  EXPECT_EQ(json::to_compact(json::write(*file, ws)),
            R"({"path":"dir/file.txt","name":"file.txt","kind":"file","size_bytes":5,"readonly":true,)"
            R"("modified_at":"2023-11-14T22:13:20.500Z"})");
  EXPECT_EQ(json::write(*top, ws)["size_bytes"], nullptr);
}

TEST(EntryMeta, Refusals) {
  testing::TempDir tmp;
  fs::path root = *canonicalize(tmp.path());
  write_file(root / "in" / "x");
  auto missing = entry_meta(root / "in", root / "in" / "nope", false);
  EXPECT_EQ(missing.error(), (FilesystemError{"path not found", 404}));
  write_file(root / "sibling");
  auto escaped = entry_meta(root / "in", root / "sibling", false);
  EXPECT_EQ(escaped.error(), FilesystemError::bad_request("path escapes mount"));
  auto nul = entry_meta(root, fs::path(std::string("in\0x", 4)), false);
  EXPECT_EQ(nul.error(), (FilesystemError{"path not found", 404}));
}

TEST(DecodeContent, Utf8AndStrictBase64) {
  EXPECT_EQ(decode_content("héllo", FileEncoding::utf8), "héllo");
  EXPECT_EQ(decode_content("", FileEncoding::utf8), "");
  EXPECT_EQ(decode_content("", FileEncoding::base64), "");
  EXPECT_EQ(decode_content("aGk=", FileEncoding::base64), "hi");
  EXPECT_EQ(decode_content("AP8=", FileEncoding::base64), std::string("\0\xff", 2));
  for (std::string_view bad : {"aGk", "aG\nk=", "aGk=\n", "a*k=", "aGl=", "aGk==", " aGk="}) {
    auto r = decode_content(bad, FileEncoding::base64);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), FilesystemError::bad_request("invalid base64 content"));
  }
}

TEST(LogValue, CutsAt160BytesOnACharacterBoundary) {
  std::string ascii(200, 'a');
  EXPECT_EQ(log_value(ascii), std::string(160, 'a') + "\u2026");
  EXPECT_EQ(log_value(std::string(160, 'b')), std::string(160, 'b'));
  std::string wide = std::string(159, 'c') + "\xC3\xA9" + "tail";  // "é" straddles byte 160
  EXPECT_EQ(log_value(wide), std::string(159, 'c') + "\u2026");
}

}  // namespace
}  // namespace relay::plugins::filesystem
