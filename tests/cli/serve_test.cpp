#include "cli/serve.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace relay::cli::serve {
namespace {

std::string shown(const boost::asio::ip::tcp::endpoint& e) {
  std::ostringstream s;
  s << e;
  return s.str();
}

TEST(EffectiveBindAddr, CommandOverridesEachHalfOfTheConfiguredAddress) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string configured_host;
    std::optional<std::string> expected;  // none: "invalid socket address syntax"
  };
  const Case cases[] = {
      {{}, {}, "127.0.0.1", "127.0.0.1:8080"},
      {{}, 9000, "127.0.0.1", "127.0.0.1:9000"},
      {"0.0.0.0", {}, "127.0.0.1", "0.0.0.0:8080"},
      {"[::1]", 0, "127.0.0.1", "[::1]:0"},
      {"localhost", {}, "127.0.0.1", {}},
      {"::1", {}, "127.0.0.1", {}},
      {{}, {}, "localhost", {}},
      {{}, {}, "[::]", "[::]:8080"},
      {"127.0.0.01", {}, "127.0.0.1", {}},  // leading zero in an octet
      {"127.1", {}, "127.0.0.1", {}},
      {" 127.0.0.1", {}, "127.0.0.1", {}},
      {"127.0.0.1:80", {}, "127.0.0.1", {}},
      {"", {}, "127.0.0.1", {}},
  };
  for (const Case& c : cases) {
    ServeCommand command{c.host, c.port};
    auto addr = command.effective_bind_addr(c.configured_host, 8080);
    if (c.expected) {
      ASSERT_TRUE(addr) << *c.expected << ": " << addr.error().message();
      EXPECT_EQ(shown(*addr), *c.expected);
    } else {
      ASSERT_FALSE(addr) << c.host.value_or(c.configured_host);
      EXPECT_EQ(addr.error().message(), "invalid socket address syntax");
      EXPECT_TRUE(addr.error().causes().empty());
    }
  }
}

TEST(ParseSocketAddr, Literals) {
  EXPECT_TRUE(parse_socket_addr("10.0.0.1:65535"));
  EXPECT_TRUE(parse_socket_addr("[::ffff:1.2.3.4]:1"));
  EXPECT_TRUE(parse_socket_addr("127.0.0.1:08080"));
  auto zoned = parse_socket_addr("[fe80::1%2]:80");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->address().to_v6().scope_id(), 2u);
  for (std::string_view bad : {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:-1", "[::1]", "[::1]:", "::1:80",
                               "[fe80::1%eth0]:80", "[1.2.3.4]:80", "1.2.3.4.5:80", "host:80"}) {
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
  }
}

}  // namespace
}  // namespace relay::cli::serve
