#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace relay::util {
namespace {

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
