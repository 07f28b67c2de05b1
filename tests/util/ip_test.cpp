#include "util/ip.hpp"

#include <gtest/gtest.h>

namespace relay::util {
namespace {

TEST(IpLiteralTest, ReadsOnlyPlainAddresses) {
  struct Case {
    std::string text;
    std::string standard;  // "" when refused
    std::string url_host;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"fe80::1", "fe80::1", "[fe80::1]"},
      {"FE80:0:0:0:0:0:0:1", "fe80::1", "[fe80::1]"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]"},  // one zero group stays
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "[::ffff:192.0.2.1]"},
      {"fe80::1%eth0", "", ""},
      {"fe80::1%1", "", ""},
      {"[fe80::1]", "", ""},
      {"192.168.1.2:80", "", ""},
      {"[::1]:80", "", ""},
      {"bridge.local", "", ""},
      {"localhost", "", ""},
      {" 192.168.1.2", "", ""},
      {"192.168.1.2 ", "", ""},
      {"192.168.001.002", "", ""},
      {"192.168.1", "", ""},
      {"0x7f.0.0.1", "", ""},
      {"256.1.1.1", "", ""},
      {std::string("1.2.3.4\0", 8), "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip_literal(c.text);
    if (c.standard.empty()) {
      ASSERT_FALSE(ip) << c.text;
      EXPECT_EQ(ip.error().message(), "invalid IP address syntax");
    } else {
      ASSERT_TRUE(ip) << c.text;
      EXPECT_EQ(ip_text(*ip), c.standard);
      EXPECT_EQ(ip_url_host(*ip), c.url_host);
    }
  }
}

}  // namespace
}  // namespace relay::util
