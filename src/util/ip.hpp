#pragma once
// IP address literals: the one strict reader of addresses that settings,
// stored records and command options hold, and their standard text forms.

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "error.hpp"

namespace relay::util {

// An IPv4 address in dotted decimal (four parts, no leading zeros) or an IPv6
// address in its text form; nothing else: no zone ("%eth0"), no brackets, no
// port, no host name, no white space. "invalid IP address syntax" otherwise.
Result<boost::asio::ip::address> parse_ip_literal(std::string_view text);

// Dotted decimal, or the RFC 5952 form (lower case, longest zero run as "::"), without brackets.
std::string ip_text(const boost::asio::ip::address& address);

// The address as a URL host: IPv6 in square brackets.
std::string ip_url_host(const boost::asio::ip::address& address);

}  // namespace relay::util
