#pragma once
// A small tree for the tests of move and delete, and a way to read back what
// became of its entries.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/filesystem/fs_support.hpp"

namespace relay::testing {

// Entries of a tree as (relative path, what `describe` says of it).
using Tree = std::vector<std::pair<std::string, std::string>>;

// Settings with `base`/m mounted writable as "m" and read-only as "ro".
inline config::Config change_config(const std::filesystem::path& base) {
  return config_with({{"m", base / "m", false}, {"ro", base / "m", true}});
}

// `base`/m (the mount) and `base`/outside, a folder a link in the mount points to:
//   m/file.txt "src", m/other.txt "dst", m/dir/inner.txt "in", m/dir/sub/deep.txt "deep",
//   m/target/x.txt "x", m/target/escape -> outside, m/empty/, m/flink -> file.txt,
//   m/dlink -> target, m/out -> outside; outside/secret "s".
inline void make_change_tree(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  const auto m = base / "m";
  write_file(m / "file.txt", "src");
  write_file(m / "other.txt", "dst");
  write_file(m / "dir" / "inner.txt", "in");
  write_file(m / "dir" / "sub" / "deep.txt", "deep");
  write_file(m / "target" / "x.txt", "x");
  write_file(base / "outside" / "secret", "s");
  fs::create_directory(m / "empty");
  fs::create_directory_symlink(base / "outside", m / "target" / "escape");
  fs::create_symlink("file.txt", m / "flink");
  fs::create_directory_symlink("target", m / "dlink");
  fs::create_directory_symlink("../outside", m / "out");
}

// "-" when nothing is there, "@dest" for a link, "/" for a directory, else the file's content.
inline std::string describe(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return "-";
  if (st.type() == fs::file_type::symlink) return "@" + fs::read_symlink(path).string();
  if (st.type() == fs::file_type::directory) return "/";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Expects each (path below `root`, description) pair to hold.
inline void expect_tree(const std::filesystem::path& root,
                        const std::vector<std::pair<std::string, std::string>>& expected, const std::string& label) {
  for (const auto& [rel, what] : expected) EXPECT_EQ(describe(root / rel), what) << label << ": " << rel;
}

// Entries a replacing move set aside and did not clean up (links not entered).
inline std::vector<std::string> aside_leftovers(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().starts_with(".relay-replaced-")) out.push_back(it->path().string());
  return out;
}

}  // namespace relay::testing
