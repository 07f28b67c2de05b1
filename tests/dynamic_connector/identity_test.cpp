#include "dynamic_connector/identity.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace relay::dynamic_connector {
namespace {

// Test 1 of RFC 8032 section 7.1 (the empty message).
constexpr std::array<std::uint8_t, 32> kRfcSeed = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr std::array<std::uint8_t, 32> kRfcPublic = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
constexpr std::array<std::uint8_t, 64> kRfcSignature = {
    0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2, 0xcc, 0x80, 0x6e, 0x82, 0x8a,
    0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5, 0xd9, 0x74, 0xd8, 0x73, 0xe0, 0x65, 0x22, 0x49, 0x01, 0x55,
    0x5f, 0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b, 0xac, 0xc6, 0x1e, 0x39, 0x70, 0x1c, 0xf9, 0xb4, 0x6b,
    0xd2, 0x5b, 0xf5, 0xf0, 0x59, 0x5b, 0xbe, 0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};

// The same seed as the key file holds it.
const std::string kSeedText = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

const Challenge kChallenge{"sess_1", "n0nce", "2025-03-01T08:15:30Z", "2025-03-01T08:16:30Z"};

std::filesystem::path write_key_file(const testing::TempDir& dir, const std::string& content) {
  auto path = dir / "dynamic-relay-ed25519.key";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

bool verifies(const std::array<std::uint8_t, 32>& public_key, std::string_view message,
              const std::string& signature_text) {
  auto signature = util::base64_decode(signature_text);
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

TEST(SigningKey, MatchesTheRfc8032Vector) {
  const auto key = SigningKey::from_seed(kRfcSeed);
  EXPECT_EQ(key.public_key(), kRfcPublic);
  EXPECT_EQ(key.sign(""), kRfcSignature);
}

TEST(SigningKey, MoveCarriesTheKeyAndWipesTheSource) {
  auto source = SigningKey::from_seed(kRfcSeed);
  SigningKey moved(std::move(source));
  EXPECT_EQ(moved.public_key(), kRfcPublic);
  EXPECT_EQ(source.public_key(), (std::array<std::uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)

  auto target = SigningKey::from_seed(std::array<std::uint8_t, 32>{1});
  target = std::move(moved);
  EXPECT_EQ(target.sign(""), kRfcSignature);
  EXPECT_EQ(moved.public_key(), (std::array<std::uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)
}

TEST(LoadIdentityKey, AcceptsTheSeedWithWhiteSpaceAroundIt) {
  const std::string accepted[] = {
      kSeedText + "\n",                      // as pairing writes it
      kSeedText,                             //
      kSeedText + "\r\n",                    //
      "   " + kSeedText,                     //
      "\t\n" + kSeedText + " \n\n",          //
      "\u00a0\u2003" + kSeedText + "\u3000", // no-break, em and ideographic spaces
  };
  testing::TempDir dir;
  for (const auto& content : accepted) {
    auto key = load_identity_key(write_key_file(dir, content));
    ASSERT_TRUE(key) << ::testing::PrintToString(content) << ": " << key.error().report();
    EXPECT_EQ(key->public_key(), kRfcPublic);
  }
}

TEST(LoadIdentityKey, RefusesWhatIsNotOneCanonicalSeed) {
  std::vector<std::uint8_t> seed_and_public(kRfcSeed.begin(), kRfcSeed.end());
  seed_and_public.insert(seed_and_public.end(), kRfcPublic.begin(), kRfcPublic.end());
  std::string url_safe = kSeedText;
  url_safe[url_safe.find('/')] = '_';
  struct Case {
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" + kSeedText + "\n", "invalid dynamic private key encoding"},  // byte-order mark
      {kSeedText.substr(0, 43) + "\n", "invalid dynamic private key encoding"},
      {url_safe, "invalid dynamic private key encoding"},
      {"-" + kSeedText.substr(1), "invalid dynamic private key encoding"},
      {kSeedText.substr(0, 20) + "\n" + kSeedText.substr(20), "invalid dynamic private key encoding"},
      {kSeedText.substr(0, 42) + "B=", "invalid dynamic private key encoding"},  // stray bits
      {"", "dynamic private key must be 32 bytes"},
      {" \r\n\t ", "dynamic private key must be 32 bytes"},
      {util::base64_encode(seed_and_public), "dynamic private key must be 32 bytes"},
      {util::base64_encode(std::string(31, 'k')), "dynamic private key must be 32 bytes"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    auto key = load_identity_key(write_key_file(dir, c.content));
    ASSERT_FALSE(key) << ::testing::PrintToString(c.content);
    EXPECT_EQ(key.error().message(), c.message) << ::testing::PrintToString(c.content);
    // An encoding fault carries the decoder's reason; a wrong length stands alone.
    EXPECT_EQ(key.error().causes().size(), c.message.starts_with("invalid") ? 1u : 0u);
  }
}

TEST(LoadIdentityKey, ReadFailuresNameThePathWithTheSystemCause) {
  testing::TempDir dir;
  struct Case {
    std::optional<std::string> content;  // none: no file at all
    int os_code;
  };
  const Case cases[] = {
      {std::nullopt, ENOENT},
      {kSeedText.substr(0, 10) + "\xFF\xFE" + kSeedText.substr(12), 0},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto path = c.content ? write_key_file(dir, *c.content) : dir / "absent.key";
    auto key = load_identity_key(path);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "failed to read dynamic private key: " + path.string());
    ASSERT_EQ(key.error().causes().size(), 1u);
    EXPECT_EQ(key.error().os_code(), c.os_code);
  }
}

TEST(ChallengeString, JoinsSixTextsExactlyAsGiven) {
  struct Case {
    Challenge challenge;
    std::string expected;
  };
  const Case cases[] = {
      {kChallenge, "rid\nmid\nsess_1\nn0nce\n2025-03-01T08:15:30Z\n2025-03-01T08:16:30Z"},
      {{"sess_1", "", " t1 ", "t2"}, "rid\nmid\nsess_1\n\n t1 \nt2"},  // empty nonce: two line feeds in a row
      {{"a\nb", "n", "t1", "t2"}, "rid\nmid\na\nb\nn\nt1\nt2"},       // seven lines, unchanged
      {{}, "rid\nmid\n\n\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(challenge_string("rid", "mid", c.challenge), c.expected);
}

TEST(SignChallenge, GivesAVerifiableDeterministicSignatureText) {
  const auto key = SigningKey::from_seed(kRfcSeed);
  const Challenge challenges[] = {kChallenge, {"a\nb", "", "t1", "t2"}};
  for (const auto& challenge : challenges) {
    const auto text = sign_challenge(key, "relay_1", "machine-é", challenge);
    EXPECT_EQ(text.size(), 88u);
    EXPECT_TRUE(text.ends_with("=="));
    EXPECT_EQ(sign_challenge(key, "relay_1", "machine-é", challenge), text);
    EXPECT_TRUE(verifies(kRfcPublic, challenge_string("relay_1", "machine-é", challenge), text));
    // Any other arrangement of the same texts does not verify.
    EXPECT_FALSE(verifies(kRfcPublic, challenge_string("relay_1", "machine-e", challenge), text));
    EXPECT_FALSE(verifies(kRfcPublic, challenge_string("relay_1", "machine-é", challenge) + "\n", text));
  }
}

}  // namespace
}  // namespace relay::dynamic_connector
