#pragma once
// URLs read by the URL standard's rules (the WHATWG parser) for the special
// schemes http, https, ws and wss, and leniently for other schemes.
//
// For the special schemes the result is canonical: scheme and host lower-cased,
// IPv4 forms such as "127.1" or "0x7f.0.0.1" made dotted-decimal, IPv6 in its
// canonical compressed form, the scheme's default port dropped, an empty path
// made "/", percent-encoding applied where the standard applies it.
//
// Only ASCII host names are accepted for the special schemes; a name with other
// characters is refused as "invalid international domain name".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::util {

struct Url {
  // `none` means the URL has no host at all ("mailto:x"); an empty host
  // ("file:///x", "foo:///x") is `domain` (file) or `opaque` with host "".
  enum class HostKind { none, domain, ipv4, ipv6, opaque };

  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialized
  std::string password;
  HostKind host_kind = HostKind::none;
  std::string host;                  // serialized: "example.com", "127.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;  // absent when not given or equal to the default
  std::string path;                  // serialized path ("/" at least for special schemes)
  std::optional<std::string> query;     // without the leading "?"
  std::optional<std::string> fragment;  // without the leading "#"

  // The whole URL serialized by the standard's rules.
  std::string href() const;
  // The host without IPv6 brackets ("::1"), as a resolver or socket wants it.
  std::string host_unbracketed() const;
  // `port`, or the scheme's default port (80 http/ws, 443 https/wss, 21 ftp).
  std::optional<std::uint16_t> port_or_default() const;
  // True for the domain "localhost", the IPv4 address 127.0.0.1 and the IPv6 address ::1.
  bool is_local_host() const;
  // True for ftp, file, http, https, ws and wss.
  bool is_special() const;
};

// Parses an absolute URL. Errors carry the parser's description:
// "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name".
Result<Url> parse_url(std::string_view text);

// `url` as scheme://host[:port]/path, without userinfo, query and fragment (for logs).
std::string redacted_url(const Url& url);

}  // namespace relay::util
