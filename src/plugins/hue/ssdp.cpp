// The SSDP search for Hue bridges: one M-SEARCH datagram from an ephemeral
// IPv4 port, then the answers until the search's deadline. Blocking; it runs
// on the pool for blocking work.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "logging.hpp"
#include "platform/sockets.hpp"
#include "plugins/hue/discovery.hpp"
#include "text.hpp"
#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/ip.hpp"
#include "util/quote.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace relay::plugins::hue {

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::hue::discovery";
constexpr std::string_view kMulticastTarget = "239.255.255.250:1900";
constexpr std::size_t kBufferSize = 1024;

constexpr std::string_view kSearchRequest =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\n"
    "ST: urn:schemas-upnp-org:device:basic:1\r\n"
    "\r\n";

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kNoSocket = INVALID_SOCKET;
int last_error() { return WSAGetLastError(); }
bool timed_out(int err) { return err == WSAETIMEDOUT || err == WSAEWOULDBLOCK; }
bool interrupted(int err) { return err == WSAEINTR; }
void close_native(Native s) { closesocket(s); }
Error socket_error(int err) { return Error(fmt::format("os error {}", err)); }
#else
using Native = int;
constexpr Native kNoSocket = -1;
int last_error() { return errno; }
bool timed_out(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }
bool interrupted(int err) { return err == EINTR; }
void close_native(Native s) { ::close(s); }
Error socket_error(int err) { return Error::from_errno(err); }
#endif

// Closes the socket however the search ends.
class UdpSocket {
 public:
  explicit UdpSocket(Native s) : s_(s) {}
  ~UdpSocket() {
    if (s_ != kNoSocket) close_native(s_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  Native get() const { return s_; }

 private:
  Native s_;
};

Native open_socket() {
#ifdef _WIN32
  return ::socket(AF_INET, SOCK_DGRAM, 0);
#else
  return platform::socket_cloexec(AF_INET, SOCK_DGRAM, 0);
#endif
}

// Sets how long one receive may wait; a zero duration is refused, as it would mean no limit.
Status set_read_timeout(Native s, std::chrono::microseconds wait) {
  if (wait.count() <= 0) return fail("cannot set a 0 duration timeout");
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return std::unexpected(socket_error(last_error()));
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
  if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(socket_error(last_error()));
#endif
  return {};
}

// "ADDRESS:PORT" with an IPv4 address (the socket is IPv4): the search target.
Result<sockaddr_in> parse_target(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    auto ip = util::parse_ip_literal(text.substr(0, colon));
    auto port = util::parse_u64(text.substr(colon + 1));
    if (ip && ip->is_v4() && port && *port <= 65535) {
      sockaddr_in out{};
      out.sin_family = AF_INET;
      out.sin_port = htons(static_cast<std::uint16_t>(*port));
      const auto bytes = ip->to_v4().to_bytes();
      std::memcpy(&out.sin_addr, bytes.data(), bytes.size());
      return out;
    }
  }
  return fail("invalid socket address syntax");
}

// The search target: the multicast group, or in test builds QUORVANE_RELAY_TEST_HUE_SSDP_TARGET.
std::string target_text() {
#ifdef RELAY_TESTING
  if (const char* hook = std::getenv("QUORVANE_RELAY_TEST_HUE_SSDP_TARGET"); hook && *hook) return hook;
#endif
  return std::string(kMulticastTarget);
}

std::string sender_text(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
    return fmt::format("{}:{}", boost::asio::ip::address_v4(bytes).to_string(), ntohs(v4.sin_port));
  }
  return "unknown";
}

std::vector<DiscoveredBridge> finish(std::vector<DiscoveredBridge> bridges) {
  RELAY_INFO(kTarget, fmt::format("SSDP discovery timed out, found {} bridges", bridges.size()));
  return bridges;
}

}  // namespace

std::string_view ssdp_search_request() { return kSearchRequest; }

std::optional<boost::asio::ip::address> ssdp_location_address(std::string_view answer) {
  while (!answer.empty()) {
    const auto end = answer.find('\n');
    std::string_view line = answer.substr(0, end);
    answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 9 || !util::iequals_ascii(line.substr(0, 9), "LOCATION:")) continue;
    auto url = util::parse_url(util::trim_unicode_space(line.substr(9)));
    if (!url || (url->host_kind != util::Url::HostKind::ipv4 && url->host_kind != util::Url::HostKind::ipv6))
      return std::nullopt;
    auto ip = util::parse_ip_literal(url->host_unbracketed());
    if (!ip) return std::nullopt;
    return *ip;
  }
  return std::nullopt;
}

Result<std::vector<DiscoveredBridge>> BridgeDiscovery::search_ssdp(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  UdpSocket socket(open_socket());
  if (socket.get() == kNoSocket)
    return std::unexpected(socket_error(last_error()).context("Failed to bind UDP socket for SSDP discovery"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected(socket_error(last_error()).context("Failed to bind UDP socket for SSDP discovery"));

  if (auto set = set_read_timeout(socket.get(), timeout); !set)
    return std::unexpected(std::move(set.error()).context("Failed to set socket timeout"));

  auto target = parse_target(target_text());
  if (!target) return std::unexpected(std::move(target.error()).context("Failed to parse SSDP multicast address"));

  const auto sent = ::sendto(socket.get(), kSearchRequest.data(), static_cast<int>(kSearchRequest.size()), 0,
                             reinterpret_cast<const sockaddr*>(&*target), sizeof *target);
  if (sent < 0) return std::unexpected(socket_error(last_error()).context("Failed to send SSDP search request"));
  RELAY_INFO(kTarget, "Sent SSDP search request, waiting for responses...");

  // Devices answer within the MX; a search that keeps receiving still ends here.
  const auto deadline = Clock::now() + timeout + kSsdpMaxWait;
  std::vector<DiscoveredBridge> bridges;
  char buffer[kBufferSize];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return finish(std::move(bridges));
    if (auto set = set_read_timeout(socket.get(), std::min<std::chrono::microseconds>(timeout, left)); !set)
      return std::unexpected(std::move(set.error()).context("Failed to receive SSDP response"));
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const auto n = ::recvfrom(socket.get(), buffer, static_cast<int>(sizeof buffer), 0,
                              reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int err = last_error();
      if (interrupted(err)) continue;
      if (timed_out(err)) return finish(std::move(bridges));
      return std::unexpected(socket_error(err).context("Failed to receive SSDP response"));
    }
    const std::string text = util::utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
    RELAY_DEBUG(kTarget, "Received SSDP response", log::field("addr", sender_text(from)),
                log::field("response_preview", text::truncate_str(text, 160)));
    auto ip = ssdp_location_address(text);
    if (!ip) continue;
    RELAY_INFO(kTarget, fmt::format("Found Hue Bridge at IP: {}", util::ip_text(*ip)));
    bridges.push_back(DiscoveredBridge{std::nullopt, *ip});
    if (bridges.size() >= kSsdpMaxBridges) return finish(std::move(bridges));
  }
}

}  // namespace relay::plugins::hue
