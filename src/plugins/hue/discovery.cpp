#include "plugins/hue/discovery.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "http/client.hpp"
#include "json/bind.hpp"
#include "logging.hpp"
#include "platform/blocking.hpp"
#include "plugins/hue/client.hpp"
#include "plugins/hue/exchange.hpp"
#include "text.hpp"
#include "tls.hpp"
#include "util/ip.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

#ifdef RELAY_TESTING
#include "platform/files.hpp"
#endif

namespace relay::plugins::hue {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::hue::discovery";

// Pairing and discovery are rare; one client serves them, each request with its own limit.
const http::Client& discovery_http() {
  static const http::Client client;
  return client;
}

#ifdef RELAY_TESTING
std::optional<std::string> test_hook(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
#endif

// "http://192.168.1.20:80", "http://[fe80::1]:80"; in test builds the port that
// QUORVANE_RELAY_TEST_HUE_HTTP_PORT names instead of 80.
std::expected<std::string, http::ClientError> bridge_origin(const asio::ip::address& ip) {
  auto port = bridge_port("QUORVANE_RELAY_TEST_HUE_HTTP_PORT", 80);
  if (!port) return std::unexpected(std::move(port.error()));
  return fmt::format("http://{}:{}", util::ip_url_host(ip), *port);
}

// Replaces every occurrence of `secret` in `text` with "***".
void mask(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
}

PairingError request_failed(http::ClientError error) { return PairingError(PairingError::RequestFailed{std::move(error)}); }
PairingError bridge_error(std::string text) { return PairingError(PairingError::BridgeError{std::move(text)}); }

// The discovery query's URL and the anchors it trusts (none: the system's).
struct DiscoveryTarget {
  std::string url;
  std::optional<std::string> ca_pem;
};

Result<DiscoveryTarget> discovery_target() {
#ifdef RELAY_TESTING
  if (auto url = test_hook("QUORVANE_RELAY_TEST_HUE_DISCOVERY_URL")) {
    DiscoveryTarget target{*url, std::nullopt};
    if (auto extra = test_hook("QUORVANE_RELAY_TEST_EXTRA_CA_FILE"); extra && url->starts_with("https:")) {
      auto pem = platform::read_file(*extra);
      if (!pem) return std::unexpected(std::move(pem.error()));
      target.ca_pem = std::string(tls::builtin_root_certificates()) + "\n" + *pem;
    }
    return target;
  }
#endif
  return DiscoveryTarget{std::string(kDiscoveryUrl), std::nullopt};
}

}  // namespace

// ---- the pairing exchange ----------------------------------------------------------------

asio::awaitable<std::expected<CreateUserSuccess, PairingError>> DiscoveredBridge::pair(
    std::chrono::milliseconds timeout) const {
  tls::install_default_crypto_provider();
  auto origin = bridge_origin(ip);
  if (!origin) co_return std::unexpected(bridge_error(origin.error().message));
  http::ClientRequest req;
  req.method = "POST";
  req.url = *origin + "/api";
  req.headers.add("content-type", "application/json");
  req.body = json::to_compact(CreateUserRequest{std::string(kDeviceType)}.to_json());
  req.timeout = timeout;
  auto response = co_await discovery_http().send(std::move(req));
  if (!response) {
    if (response.error().kind == http::ClientError::Kind::builder)
      co_return std::unexpected(bridge_error(std::move(response.error().message)));
    co_return std::unexpected(request_failed(std::move(response.error())));
  }
  const std::string body = util::utf8_lossy(response->body);
  if (!is_success(response->status))
    co_return std::unexpected(bridge_error(
        fmt::format("Bridge returned {}: {}", http::status_text(response->status), text::truncate_str(body, 500))));
  auto answer = json::from_text<std::vector<CreateUserResponse>>(body);
  if (!answer) co_return std::unexpected(bridge_error(fmt::format("Invalid response: {}", answer.error().message())));
  if (answer->empty()) co_return std::unexpected(bridge_error("Empty response from bridge"));
  CreateUserResponse& first = answer->front();
  if (first.success) co_return std::move(*first.success);
  if (first.error) {
    if (first.error->type == 101) co_return std::unexpected(PairingError(PairingError::ButtonNotPressed{}));
    co_return std::unexpected(bridge_error(text::truncate_str(first.error->description, 500)));
  }
  co_return std::unexpected(bridge_error("Empty response from bridge"));
}

asio::awaitable<std::expected<std::string, PairingError>> DiscoveredBridge::fetch_bridge_id(
    std::string_view api_key, std::chrono::milliseconds timeout) const {
  tls::install_default_crypto_provider();
  auto origin = bridge_origin(ip);
  if (!origin) co_return std::unexpected(bridge_error(origin.error().message));
  // Bridges issue keys of letters, digits and '-', which stay as they are.
  const std::string segment = path_segment(api_key);
  // The URL parser would take these for dot segments and ask for another path.
  if (segment.empty() || segment == "." || segment == "..")
    co_return std::unexpected(bridge_error("the application key cannot name a URL path segment"));
  http::ClientRequest req;
  req.url = fmt::format("{}/api/{}/config", *origin, segment);
  req.bare = true;  // no header but what HTTP needs
  req.timeout = timeout;
  req.max_body = 1 << 20;
  auto response = co_await discovery_http().send(std::move(req));
  if (!response) {
    http::ClientError error = std::move(response.error());
    mask(error.url, segment);
    mask(error.message, segment);
    mask(error.message, api_key);
    if (error.kind == http::ClientError::Kind::builder) co_return std::unexpected(bridge_error(error.message));
    co_return std::unexpected(request_failed(std::move(error)));
  }
  if (!is_success(response->status))
    co_return std::unexpected(bridge_error(fmt::format("Bridge returned error: {}", http::status_text(response->status))));
  auto config = json::from_text<ConfigResponse>(util::utf8_lossy(response->body));
  if (!config) {
    co_return std::unexpected(request_failed(http::ClientError{
        http::ClientError::Kind::body, fmt::format("{}/api/***/config", *origin),
        fmt::format("error decoding response body: {}", config.error().message())}));
  }
  co_return std::move(config->bridgeid);
}

StoredBridge DiscoveredBridge::new_record(std::string api_key,
                                          const std::expected<std::string, PairingError>& fetched) const {
  const util::UtcTime now = util::utc_now();
  std::optional<std::string> bridge_id = fetched ? std::optional<std::string>(*fetched) : id;
  return StoredBridge{util::random_id(21), ip, std::move(api_key), std::move(bridge_id), now, now};
}

// ---- discovery -------------------------------------------------------------------------

asio::awaitable<Result<std::vector<DiscoveredBridge>>> BridgeDiscovery::query_hue_endpoint() const {
  tls::install_default_crypto_provider();
  auto target = discovery_target();
  if (!target) co_return std::unexpected(std::move(target.error()).context("Failed to query Hue discovery endpoint"));
  http::ClientRequest req;
  req.url = target->url;
  req.ca_pem = std::move(target->ca_pem);
  req.timeout = timeout_;
  req.max_body = 1 << 20;
  auto response = co_await discovery_http().send(std::move(req));
  if (!response) {
    const bool body_failed = response.error().kind == http::ClientError::Kind::body ||
                             response.error().kind == http::ClientError::Kind::too_large;
    co_return std::unexpected(Error(response.error().message)
                                  .context(body_failed ? "Failed to parse Hue discovery response"
                                                       : "Failed to query Hue discovery endpoint"));
  }
  if (response->status >= 400 && response->status <= 599)
    co_return std::unexpected(
        Error(fmt::format("HTTP status {} for url ({})", http::status_text(response->status), target->url))
            .context("Hue discovery endpoint returned error"));
  auto entries = json::from_text<std::vector<HueDiscoveryEntry>>(util::utf8_lossy(response->body));
  if (!entries)
    co_return std::unexpected(Error(entries.error().message()).context("Failed to parse Hue discovery response"));
  std::vector<DiscoveredBridge> bridges;
  for (auto& entry : *entries) {
    auto ip = util::parse_ip_literal(entry.internalipaddress);
    if (!ip) {
      RELAY_DEBUG(kTarget, "Hue discovery entry is not an IP address", log::field("address", entry.internalipaddress),
                  log::field("error", ip.error().message()));
      continue;
    }
    bridges.push_back(DiscoveredBridge{std::move(entry.id), *ip});
  }
  co_return bridges;
}

asio::awaitable<Result<std::vector<DiscoveredBridge>>> BridgeDiscovery::discover() const {
  auto found = co_await query_hue_endpoint();
  if (!found) {
    RELAY_DEBUG(kTarget, "Hue discovery endpoint failed", log::field("error", found.error().message()));
  } else if (!found->empty()) {
    co_return std::move(*found);
  }
  std::optional<Result<std::vector<DiscoveredBridge>>> searched;
  std::exception_ptr crashed;
  try {
    auto search = [timeout = timeout_] { return search_ssdp(timeout); };
    searched = co_await platform::run_blocking(std::move(search));
  } catch (...) {
    crashed = std::current_exception();
  }
  if (crashed || !searched) {
    std::string why = "the search ended without a result";
    try {
      if (crashed) std::rethrow_exception(crashed);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown exception";
    }
    co_return std::unexpected(Error(why).context("SSDP discovery task failed"));
  }
  co_return std::move(*searched);
}

}  // namespace relay::plugins::hue
