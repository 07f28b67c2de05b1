#include "util/ip.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace relay::util {

Result<boost::asio::ip::address> parse_ip_literal(std::string_view text) {
  // inet_pton reads exactly the two literal forms; unlike make_address it
  // takes no zone suffix. A NUL inside the text would end it early.
  const std::string copy(text);
  if (copy.find('\0') == std::string::npos) {
    boost::asio::ip::address_v4::bytes_type v4{};
    if (inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) return boost::asio::ip::address(boost::asio::ip::address_v4(v4));
    boost::asio::ip::address_v6::bytes_type v6{};
    if (inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1)
      return boost::asio::ip::address(boost::asio::ip::address_v6(v6));
  }
  return fail("invalid IP address syntax");
}

std::string ip_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  // Without a scope id the platform's text form is RFC 5952's.
  boost::asio::ip::address_v6 v6(address.to_v6().to_bytes());
  return v6.to_string();
}

std::string ip_url_host(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return ip_text(address);
  std::string host(1, '[');
  host.append(ip_text(address));
  host.push_back(']');
  return host;
}

}  // namespace relay::util
