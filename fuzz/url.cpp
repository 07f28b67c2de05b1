// URL parsing: a parsed URL's serialization parses again to the same URL
// (parsing is idempotent), and its parts hold what the type promises.
#include "check.hpp"
#include "util/url.hpp"

using relay::util::Url;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto url = relay::util::parse_url(as_text(data, size));
  if (!url) {
    FUZZ_CHECK(!url.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  const std::string href = url->href();
  auto again = relay::util::parse_url(href);
  FUZZ_CHECK(again.has_value(), "a serialized URL does not parse");
  FUZZ_CHECK(again->href() == href, "a serialized URL parses to another one");
  FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->host_kind == url->host_kind &&
                 again->port == url->port && again->path == url->path && again->query == url->query &&
                 again->fragment == url->fragment && again->username == url->username &&
                 again->password == url->password,
             "a serialized URL parses to other parts");
  FUZZ_CHECK(!url->scheme.empty(), "an absolute URL without a scheme");
  if (url->is_special()) {
    FUZZ_CHECK(url->path.starts_with('/'), "a special URL whose path does not start with '/'");
    if (url->scheme != "file") FUZZ_CHECK(!url->host.empty(), "a special URL without a host");
    for (char c : url->host)
      FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "a special URL's host is not lower case");
    Url without_port = *url;
    without_port.port.reset();
    if (url->port) FUZZ_CHECK(url->port != without_port.port_or_default(), "the scheme's default port is kept");
  }
  if (url->host_kind == Url::HostKind::ipv6)
    FUZZ_CHECK(url->host.starts_with('[') && url->host.ends_with(']'), "an IPv6 host without brackets");
  // The redacted form is a URL too, without userinfo, query and fragment.
  auto redacted = relay::util::parse_url(relay::util::redacted_url(*url));
  if (url->is_special() && url->scheme != "file")
    FUZZ_CHECK(redacted && redacted->username.empty() && redacted->password.empty() && !redacted->query &&
                   !redacted->fragment,
               "the redacted form keeps a secret part");
  return 0;
}
