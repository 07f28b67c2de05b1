#include "util/base64.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace relay::util {
namespace {

// The encoding written out bit by bit, as the standard describes it.
std::string reference_encoding(const std::vector<std::uint8_t>& bytes) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bits;
  for (std::uint8_t b : bytes)
    for (int i = 7; i >= 0; --i) bits += (b >> i) & 1 ? '1' : '0';
  while (bits.size() % 6 != 0) bits += '0';
  std::string out;
  for (std::size_t i = 0; i < bits.size(); i += 6) out += alphabet[std::stoul(bits.substr(i, 6), nullptr, 2)];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Bytes that walk through every value at every place of a three-byte group.
std::vector<std::uint8_t> test_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 167 + (i >> 8) * 13 + 255);
  return out;
}

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded) << plain;
    EXPECT_EQ(base64_encoded_size(plain.size()), encoded.size());
  }
}

TEST(Base64, EncodesEveryLengthAsTheStandardDoes) {
  for (std::size_t n = 0; n <= 800; ++n) {
    const auto bytes = test_bytes(n);
    const std::string encoded = base64_encode(bytes);
    ASSERT_EQ(encoded, reference_encoding(bytes)) << n << " bytes";
    EXPECT_EQ(encoded.size(), base64_encoded_size(n));
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, PiecesOfWholeGroupsJoinIntoTheWholeEncoding) {
  const auto bytes = test_bytes(1000);
  const std::string whole = base64_encode(bytes);
  for (std::size_t piece : {3u, 6u, 99u, 300u, 999u}) {
    std::string out = "prefix:";
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      base64_encode_append(out, std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    EXPECT_EQ(out, "prefix:" + whole) << piece;
  }
}

TEST(Base64, RoundTripsEveryTailLength) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto decoded = base64_decode(base64_encode(s));
    ASSERT_TRUE(decoded) << s;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), s);
  }
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
}

TEST(Base64, RefusesNonCanonicalInput) {
  for (std::string bad : {"Zm8", "Zm8==", "Zm9=", "Zg=a", " Zm8=", "Zm8=\n", "Z===", "====", "Zm!="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace relay::util
