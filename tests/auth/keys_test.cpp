#include "auth/keys.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/keys.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"

namespace relay::auth {
namespace {

using testing::new_public_key_bytes;

TEST(Keys, HashIsLowerHexSha256) {
  EXPECT_EQ(hash_api_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(hash_api_key("abc "), hash_api_key("abc"));
}

TEST(Keys, GeneratedApiKeysHaveTheirForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto key = generate_api_key();
    ASSERT_EQ(key.size(), 38u);
    EXPECT_TRUE(key.starts_with("relay_"));
    EXPECT_EQ(key.substr(6).find_first_not_of(util::kIdAlphabet), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Keys, DecodesARealPublicKey) {
  const auto pk = new_public_key_bytes();
  auto key = decode_public_key(util::base64_encode(pk));
  ASSERT_TRUE(key) << key.error().report();
  EXPECT_EQ(key->bytes(), pk);
}

struct BadKey {
  std::string text;
  const char* message;
};

TEST(Keys, RefusesBadPublicKeyTexts) {
  const auto pk = new_public_key_bytes();
  std::string unpadded = util::base64_encode(pk);
  unpadded.pop_back();
  std::array<std::uint8_t, 32> identity{};  // the neutral point: small order
  identity[0] = 1;
  std::array<std::uint8_t, 32> off_curve{};
  off_curve[0] = 2;  // y = 2 has no x on the curve
  std::array<std::uint8_t, 32> non_canonical{};
  non_canonical.fill(0xff);
  non_canonical[31] = 0x7f;  // y = 2^255 - 1, not reduced
  const BadKey cases[] = {
      {"not base64!", "Invalid base64 encoding for public key"},
      {unpadded, "Invalid base64 encoding for public key"},
      {" " + util::base64_encode(pk), "Invalid base64 encoding for public key"},
      {"", "Invalid public key length"},
      {util::base64_encode(std::span<const std::uint8_t>(pk).first(31)), "Invalid public key length"},
      {util::base64_encode(identity), "Invalid public key: not a canonical Ed25519 point of prime order"},
      {util::base64_encode(off_curve), "Invalid public key: not a canonical Ed25519 point of prime order"},
      {util::base64_encode(non_canonical), "Invalid public key: not a canonical Ed25519 point of prime order"},
  };
  for (const auto& c : cases) {
    auto key = decode_public_key(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().message(), c.message) << c.text;
  }
  // The decoder's fault is kept as the cause.
  auto key = decode_public_key("not base64!");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().causes().size(), 1u);
}

}  // namespace
}  // namespace relay::auth
