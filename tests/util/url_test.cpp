#include "util/url.hpp"

#include <random>

#include <gtest/gtest.h>

namespace relay::util {
namespace {

using Kind = Url::HostKind;

struct Good {
  std::string_view input;
  std::string_view href;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

TEST(ParseUrl, SerializesSpecialUrlsCanonically) {
  const Good cases[] = {
      // Scheme and host case, default ports, empty path.
      {"HTTP://LocalHost:80", "http://localhost/", "localhost", {}},
      {"https://example.com:443/a/../b", "https://example.com/b", "example.com", {}},
      {"https://example.com:80/", "https://example.com:80/", "example.com", 80},
      {"ws://h:80", "ws://h/", "h", {}},
      {"wss://h:443/x", "wss://h/x", "h", {}},
      {"ws://h/p?q#f", "ws://h/p?q#f", "h", {}},
      {"http://h:00080/", "http://h/", "h", {}},
      {"http://h:0/", "http://h:0/", "h", 0},
      {"http://h:65535", "http://h:65535/", "h", 65535},
      {"http://h:/", "http://h/", "h", {}},
      // Surrounding controls and spaces, tabs and newlines anywhere.
      {" \t\x01http://ex\nam\tple.com/a\r\nb \x1f", "http://example.com/ab", "example.com", {}},
      // Slashes: any run of / and \ after the scheme, \ as a separator.
      {"http:example.com", "http://example.com/", "example.com", {}},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "example.com", {}},
      {"https:///example.com//x", "https://example.com//x", "example.com", {}},
      // Userinfo.
      {"https://user:pa ss@h/", "https://user:pa%20ss@h/", "h", {}},
      {"http://a@b@c/", "http://a%40b@c/", "c", {}},
      {"http://u:p:q@h", "http://u:p%3Aq@h/", "h", {}},
      {"http://:@h/", "http://h/", "h", {}},
      {"http://:pw@h/", "http://:pw@h/", "h", {}},
      // Domains: percent-decoded, lower-cased, trailing dot kept.
      {"http://ex%41mple.COM./", "http://example.com./", "example.com.", {}},
      {"http://xn--ls8h.la/", "http://xn--ls8h.la/", "xn--ls8h.la", {}},
      {"http://XN--bcher-kva.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example", {}},
      // IPv4 forms.
      {"http://127.1:8080", "http://127.0.0.1:8080/", "127.0.0.1", 8080},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", {}},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", {}},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", {}},
      {"http://0X7F000001/", "http://127.0.0.1/", "127.0.0.1", {}},
      {"http://1.2.3.4./", "http://1.2.3.4/", "1.2.3.4", {}},
      {"http://192.168.257/", "http://192.168.1.1/", "192.168.1.1", {}},
      {"http://0x/", "http://0.0.0.0/", "0.0.0.0", {}},
      {"http://4294967295/", "http://255.255.255.255/", "255.255.255.255", {}},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1", {}},
      {"http://foo.1a/", "http://foo.1a/", "foo.1a", {}},  // "1a" is no number
      // IPv6: compression of the first longest zero run, lower case, IPv4 tails.
      {"http://[0:0::1]", "http://[::1]/", "[::1]", {}},
      {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]", 8080},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", {}},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", {}},
      {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]", {}},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/", "[::]", {}},
      {"http://[1::]/", "http://[1::]/", "[1::]", {}},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", {}},
      {"http://[0001:0db8::0001]/", "http://[1:db8::1]/", "[1:db8::1]", {}},
      // Paths: dot segments, encoding.
      {"http://h/a/./b/../../c", "http://h/c", "h", {}},
      {"http://h/a/%2e%2E/b", "http://h/b", "h", {}},
      {"http://h/a/.%2e", "http://h/", "h", {}},
      {"http://h/a/.", "http://h/a/", "h", {}},
      {"http://h/../../x/..", "http://h/", "h", {}},
      {"http://h/.../%2e.x", "http://h/.../%2e.x", "h", {}},
      {"http://h/a b<>\"`{}|^%zz", "http://h/a%20b%3C%3E%22%60%7B%7D|^%zz", "h", {}},
      {"http://h/\xC3\xA9", "http://h/%C3%A9", "h", {}},
      {"http://h/\xFF", "http://h/%EF%BF%BD", "h", {}},  // invalid UTF-8 reads as U+FFFD
      // Query and fragment.
      {"http://h?", "http://h/?", "h", {}},
      {"http://h#", "http://h/#", "h", {}},
      {"http://h/?a b'\"<>\\#f g`\"'", "http://h/?a%20b%27%22%3C%3E\\#f%20g%60%22'", "h", {}},
      {"http://h/p?x?y#z#w", "http://h/p?x?y#z#w", "h", {}},
      // file: the empty host, localhost, drive letters.
      {"file:///etc/passwd", "file:///etc/passwd", "", {}},
      {"file:/etc", "file:///etc", "", {}},
      {"file:etc", "file:///etc", "", {}},
      {"file://LOCALHOST/etc", "file:///etc", "", {}},
      {"file://Server/share", "file://server/share", "server", {}},
      {"file:///C|/a/../..", "file:///C:/", "", {}},
      {"file://c:/x", "file:///c:/x", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
  }
}

TEST(ParseUrl, SplitsIntoParts) {
  auto url = parse_url("HTTPS://us%65r:p%40ss@[::1]:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host_kind, Kind::ipv6);
  EXPECT_EQ(url->host_unbracketed(), "::1");
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_TRUE(url->is_special());

  auto plain = parse_url("http://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host_kind, Kind::domain);
  EXPECT_EQ(plain->path, "/");
  EXPECT_EQ(plain->port_or_default(), 80);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);
  EXPECT_EQ(parse_url("wss://x")->port_or_default(), 443);
  EXPECT_EQ(parse_url("http://10.1")->host_kind, Kind::ipv4);
}

TEST(ParseUrl, ParsesOtherSchemesLeniently) {
  struct Case {
    std::string_view input;
    std::string_view scheme;
    Kind kind;
    std::string_view host;
    std::string_view path;
    std::string_view href;
  };
  const Case cases[] = {
      {"mailto:User@Example.com", "mailto", Kind::none, "", "User@Example.com", "mailto:User@Example.com"},
      {"foo://BaR/baz", "foo", Kind::opaque, "BaR", "/baz", "foo://BaR/baz"},
      {"Web+Demo:/a/../b", "web+demo", Kind::none, "", "/b", "web+demo:/b"},
      {"foo:///x", "foo", Kind::opaque, "", "/x", "foo:///x"},
      {"foo://", "foo", Kind::opaque, "", "", "foo://"},
      {"foo://h:99?'", "foo", Kind::opaque, "h", "", "foo://h:99?'"},
      {"foo://[::1]/", "foo", Kind::ipv6, "[::1]", "/", "foo://[::1]/"},
      {"web+demo:/.//not-a-host/", "web+demo", Kind::none, "", "//not-a-host/",
       "web+demo:/.//not-a-host/"},
      {"data:text/plain,a b\x01" "c", "data", Kind::none, "", "text/plain,a b%01c", "data:text/plain,a b%01c"},
      {"c:\\dir\\file", "c", Kind::none, "", "\\dir\\file", "c:\\dir\\file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host_kind, c.kind);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->href(), c.href);
    EXPECT_FALSE(url->is_special());
  }
}

TEST(ParseUrl, RefusesWithTheParsersMessage) {
  struct Bad {
    std::string_view input;
    std::string_view message;
  };
  const Bad cases[] = {
      {"", "relative URL without a base"},
      {"   ", "relative URL without a base"},
      {"example.com/x", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"//h/path", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"ht tp://x", "relative URL without a base"},
      {"http", "relative URL without a base"},
      {"http://", "empty host"},
      {"http:///", "empty host"},
      {"https://?q", "empty host"},
      {"http://user@/", "empty host"},
      {"http://u:p@:80/", "empty host"},
      {"http://:80/", "empty host"},
      {"foo://:80/", "empty host"},
      {"foo://u@/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://h:80:80/", "invalid port number"},
      {"http://[::1]x:80/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.65536/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://1..2/", "invalid IPv4 address"},
      {"http://foo.0x4/", "invalid IPv4 address"},
      {"http://foo.09./", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[:1]/", "invalid IPv6 address"},
      {"http://[1:]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://[g::1]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::127.0.0.01]/", "invalid IPv6 address"},
      {"http://[::256.0.0.1]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a^b/", "invalid domain character"},
      {"http://a|b/", "invalid domain character"},
      {"http://ex%25ample/", "invalid domain character"},
      {"http://ex%zzample/", "invalid domain character"},
      {"http://exa%00mple/", "invalid domain character"},
      {"http://a%2Fb/", "invalid domain character"},
      {"http://a\x7f" "b/", "invalid domain character"},
      {"http://a[b]/", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"http://m\xC3\xBCnchen.de/", "invalid international domain name"},
      {"http://m%C3%BCnchen.de/", "invalid international domain name"},
      {"http://\xEF\xBC\xA1.com/", "invalid international domain name"},  // full-width A
      {"http://xn--/", "invalid international domain name"},
      {"http://xn--abc-/", "invalid international domain name"},  // decodes to plain ASCII
      {"http://xn--a.com/", "invalid international domain name"},  // decodes to a C1 control
      {"http://xn--ls8h!/", "invalid international domain name"},
      {"file://a b/x", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_FALSE(url) << testing::PrintToString(std::string(c.input)) << " -> " << url->href();
    EXPECT_EQ(url.error().message(), c.message) << testing::PrintToString(std::string(c.input));
  }
}

TEST(ParseUrl, RecognisesLocalHosts) {
  for (auto local : {"http://localhost", "http://LOCALHOST:8080/x", "http://127.0.0.1", "http://127.1",
                     "http://0x7f.0.0.1:9", "http://[::1]", "http://[0:0:0:0:0:0:0:1]:80", "ws://localhost"}) {
    auto url = parse_url(local);
    ASSERT_TRUE(url) << local;
    EXPECT_TRUE(url->is_local_host()) << local;
  }
  for (auto other : {"http://localhost.example", "http://localhost./", "http://127.0.0.2", "http://[::2]",
                     "http://[::ffff:127.0.0.1]", "foo://localhost", "mailto:localhost", "http://example.com"}) {
    auto url = parse_url(other);
    ASSERT_TRUE(url) << other;
    EXPECT_FALSE(url->is_local_host()) << other;
  }
}

// A serialized URL is canonical: parsing it again gives the same text.
TEST(ParseUrl, SerializationIsAFixedPoint) {
  const std::string_view pieces[] = {"http:", "ws:", "foo:", "/", "\\", "//", "@", ":", "[", "]", "::", "1",
                                     "0x", ".", "..", "%2e", "%", "a", "B", "?", "#", " ", "\t", "\xC3\xA9",
                                     "\xFF", "80", "127", "0", "ffff", "%41", "|", "'", "`", "1.2.3.4"};
  std::mt19937 rng(20240601);
  int parsed = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string input = n % 2 ? "http://" : "";
    for (unsigned i = 0, len = rng() % 10; i < len; ++i) input += pieces[rng() % std::size(pieces)];
    auto url = parse_url(input);
    if (!url) continue;
    ++parsed;
    const std::string href = url->href();
    auto again = parse_url(href);
    ASSERT_TRUE(again) << testing::PrintToString(input) << " -> " << href;
    ASSERT_EQ(again->href(), href) << testing::PrintToString(input);
  }
  EXPECT_GT(parsed, 1000);  // the generator must reach the parser's success paths
}

TEST(RedactedUrl, KeepsSchemeHostPortAndPath) {
  auto url = parse_url("https://user:secret@Example.com:8443/a/b?token=x#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(redacted_url(*url), "https://example.com:8443/a/b");
  EXPECT_EQ(redacted_url(*parse_url("ws://[::1]/sock?k=v")), "ws://[::1]/sock");
  EXPECT_EQ(redacted_url(*parse_url("mailto:x@y?subject=s")), "mailto:x@y");
}

}  // namespace
}  // namespace relay::util
