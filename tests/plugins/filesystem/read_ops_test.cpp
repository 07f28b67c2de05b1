// Reads of files larger than the pieces they are read and encoded in: the
// answer is the whole prefix, encoded as one, whatever the piece boundaries.
#include "plugins/filesystem/read_ops.hpp"

#include <gtest/gtest.h>

#include "fs_support.hpp"
#include "util/base64.hpp"

namespace relay::plugins::filesystem {
namespace {

using testing::write_file;

constexpr std::size_t kPiece = 3 * 16384;  // what one read takes, in the reader

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

TEST(FsReadPieces, EveryPrefixComesBackWholeInBothEncodings) {
  testing::TempDir dir;
  const auto config = testing::config_with({{"m", dir.path(), false}});
  struct Case {
    std::size_t size;
    std::optional<std::uint64_t> max_bytes;
  };
  const Case cases[] = {
      {kPiece - 1, std::nullopt},      {kPiece, std::nullopt},           {kPiece + 1, std::nullopt},
      {3 * kPiece + 2, std::nullopt},  {3 * kPiece + 2, 3 * kPiece + 2}, {3 * kPiece + 2, 3 * kPiece + 1},
      {3 * kPiece + 2, kPiece},        {3 * kPiece + 2, kPiece + 1},     {3 * kPiece + 2, 0},
      {kDefaultReadLimit + 5, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string bytes = pattern(c.size);
    write_file(dir / "f", bytes);
    const std::uint64_t limit = c.max_bytes.value_or(kDefaultReadLimit);
    const std::string kept = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(limit, c.size)));
    const std::string label = std::to_string(c.size) + " bytes, limit " + std::to_string(limit);

    auto b64 = read_operation(config, "m", ReadRequest{"f", FileEncoding::base64, c.max_bytes});
    ASSERT_TRUE(b64) << label;
    EXPECT_EQ(b64->content, util::base64_encode(kept)) << label;
    EXPECT_EQ(b64->bytes_read, kept.size()) << label;
    EXPECT_EQ(b64->truncated, c.size > limit) << label;
    EXPECT_EQ(b64->entry.size_bytes, std::optional<std::uint64_t>(c.size)) << label;

    // The same bytes as text, with every byte made ASCII.
    std::string text = bytes;
    for (char& ch : text) ch = static_cast<char>('a' + (static_cast<unsigned char>(ch) % 26));
    write_file(dir / "f", text);
    auto utf8 = read_operation(config, "m", ReadRequest{"f", std::nullopt, c.max_bytes});
    ASSERT_TRUE(utf8) << label;
    EXPECT_EQ(utf8->content, text.substr(0, kept.size())) << label;
    EXPECT_EQ(utf8->bytes_read, kept.size()) << label;
    EXPECT_EQ(utf8->truncated, c.size > limit) << label;
  }
}

}  // namespace
}  // namespace relay::plugins::filesystem
