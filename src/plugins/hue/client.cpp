#include "plugins/hue/client.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "plugins/hue/bridge_roots.hpp"
#include "plugins/hue/exchange.hpp"
#include "plugins/hue/pairing.hpp"
#include "state/shared_state.hpp"
#include "text.hpp"
#include "tls.hpp"
#include "util/ip.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

#ifdef RELAY_TESTING
#include "platform/files.hpp"
#endif

namespace relay::plugins::hue {

namespace asio = boost::asio;

namespace {

// Every bridge request goes through this one client; its limit covers a
// request from connecting until the body has been read. It keeps one
// connection per bridge open between requests (requests meet there one after
// another), closed after a while unused; a new connection is verified as the
// first one was.
constexpr std::chrono::seconds kBridgeIdleLimit{30};

const http::Client& bridge_http() {
  static const http::Client client(
      http::Client::Options{kBridgeRequestTimeout, kBridgeRequestTimeout, kBridgeIdleLimit, 1});
  return client;
}

HueError transport(http::ClientError error) { return HueError(HueError::Transport{std::move(error)}); }

#ifdef RELAY_TESTING
HueError unbuildable(std::string message) {
  return transport(http::ClientError{http::ClientError::Kind::builder, "", std::move(message)});
}
#endif

// 443, or in test builds the port that QUORVANE_RELAY_TEST_HUE_HTTPS_PORT names.
HueResult<std::uint16_t> https_port() {
  auto port = bridge_port("QUORVANE_RELAY_TEST_HUE_HTTPS_PORT", 443);
  if (!port) return std::unexpected(transport(std::move(port.error())));
  return *port;
}

// The bridge roots, joined in test builds by the certificates of
// QUORVANE_RELAY_TEST_EXTRA_CA_FILE (read again only when that file changes).
HueResult<std::string> trust_anchors() {
  static const std::string roots(bridge_root_certificates());
#ifdef RELAY_TESTING
  if (const char* path = std::getenv("QUORVANE_RELAY_TEST_EXTRA_CA_FILE"); path && *path) {
    struct Seen {
      std::string path;
      std::filesystem::file_time_type written;
      std::uintmax_t size = 0;
      std::string pem;
    };
    static std::mutex mutex;
    static std::optional<Seen> seen;
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    const auto size = ec ? 0 : std::filesystem::file_size(path, ec);
    std::lock_guard lock(mutex);
    if (!ec && seen && seen->path == path && seen->written == written && seen->size == size) return seen->pem;
    auto extra = platform::read_file(path);
    if (!extra)
      return std::unexpected(unbuildable(
          fmt::format("cannot read QUORVANE_RELAY_TEST_EXTRA_CA_FILE {}: {}", path, extra.error().message())));
    std::string pem = roots + "\n" + *extra;
    if (!ec) seen = Seen{path, written, size, pem};
    return pem;
  }
#endif
  return roots;
}

std::uint16_t status_code(unsigned status) { return static_cast<std::uint16_t>(std::min(status, 65535u)); }

}  // namespace

HueClient::HueClient(asio::ip::address address, std::string api_key, std::optional<std::string> bridge_id)
    : address_(address), api_key_(std::move(api_key)), bridge_id_(std::move(bridge_id)) {
  tls::install_default_crypto_provider();
}

HueClient HueClient::for_bridge(const StoredBridge& bridge) {
  return HueClient(bridge.ip_address, bridge.api_key, bridge.bridge_id);
}

asio::awaitable<HueResult<HueClient>> HueClient::connect(const state::SharedState& state) {
  co_return co_await connect(state.key_store.pool());
}

asio::awaitable<HueResult<HueClient>> HueClient::connect(const db::Pool& pool) {
  const HueBridgeStore store(pool);
  co_return co_await connect(store);
}

asio::awaitable<HueResult<HueClient>> HueClient::connect(const HueBridgeStore& store) {
  auto stored = co_await store.get_bridge();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(HueError(HueError::BridgeNotPaired{}));
  co_return for_bridge(**stored);
}

HueClient HueClient::with_timeout(std::chrono::milliseconds timeout) const {
  HueClient copy = *this;
  copy.timeout_ = timeout;
  return copy;
}

std::string HueClient::base_url() const {
  auto port = https_port();
  return fmt::format("https://{}:{}/clip/v2", util::ip_url_host(address_), port ? *port : 443);
}

HueResult<http::ClientRequest> HueClient::request(std::string method, std::string_view path) const {
  auto port = https_port();
  if (!port) return std::unexpected(std::move(port.error()));
  auto anchors = trust_anchors();
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = fmt::format("https://{}:{}/clip/v2{}", util::ip_url_host(address_), *port, path);
  req.headers.add("hue-application-key", api_key_);
  req.ca_pem = std::move(*anchors);
  if (bridge_id_) req.tls_server_name = *bridge_id_;  // an id that is no host name fails the build
  else req.verify_name = false;                       // nothing to compare the name with: the chain alone
  req.timeout = timeout_;
  return req;
}

std::optional<std::string> HueClient::resource_path(ResourceKind kind, std::string_view id) {
  // The URL parser removes dot segments, "%2e" forms included, so these would name another path.
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  return fmt::format("/resource/{}/{}", display_name(kind), path_segment(id));
}

asio::awaitable<HueResult<http::ClientResponse>> HueClient::send(http::ClientRequest request) const {
  auto response = co_await bridge_http().send(std::move(request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  // Replies are read, cut and quoted as text.
  response->body = util::utf8_lossy(response->body);
  co_return std::move(*response);
}

template <class T>
HueResult<HueResponse<T>> HueClient::envelope(const http::ClientResponse& response, ResourceKind kind) {
  if (!is_success(response.status))
    return std::unexpected(
        HueError(HueError::BridgeStatus{kind, status_code(response.status), text::truncate_str(response.body, 500)}));
  auto read = json::from_text<HueResponse<T>>(response.body);
  if (!read) return std::unexpected(HueError(HueError::Decode{kind, std::move(read.error())}));
  return std::move(*read);
}

template <class T>
asio::awaitable<HueResult<HueResponse<T>>> HueClient::fetch(ResourceKind kind) const {
  auto req = request("GET", fmt::format("/resource/{}", display_name(kind)));
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto response = co_await send(std::move(*req));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return envelope<T>(*response, kind);
}

template <class T>
asio::awaitable<HueResult<HueResponse<T>>> HueClient::fetch_by_id(ResourceKind kind, std::string id) const {
  auto path = resource_path(kind, id);
  if (!path) co_return std::unexpected(HueError(HueError::NotFound{kind, std::move(id)}));
  auto req = request("GET", *path);
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto response = co_await send(std::move(*req));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 404) co_return std::unexpected(HueError(HueError::NotFound{kind, std::move(id)}));
  co_return envelope<T>(*response, kind);
}

asio::awaitable<HueResult<void>> HueClient::command(HueOperation operation, std::string path,
                                                    const json::Value& body) const {
  auto req = request("PUT", path);
  if (!req) co_return std::unexpected(std::move(req.error()));
  req->headers.add("content-type", "application/json");
  req->body = json::to_compact(body);
  auto response = co_await send(std::move(*req));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!is_success(response->status))
    co_return std::unexpected(HueError(
        HueError::CommandStatus{operation, status_code(response->status), text::truncate_str(response->body, 500)}));
  if (util::trim_unicode_space(response->body).empty()) co_return HueResult<void>{};
  const ResourceKind kind = resource_kind(operation);
  auto read = json::from_text<HueResponse<json::Value>>(response->body);
  if (!read) co_return std::unexpected(HueError(HueError::Decode{kind, std::move(read.error())}));
  if (read->items.empty() && !read->errors.empty())
    co_return std::unexpected(HueError(HueError::Api{kind, std::move(read->errors)}));
  co_return HueResult<void>{};
}

// ---- reads ----

asio::awaitable<HueResult<std::vector<Light>>> HueClient::get_all_lights() const {
  auto envelope = co_await fetch<Light>(ResourceKind::Light);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return std::move(*envelope).data(ResourceKind::Light);
}

asio::awaitable<HueResult<Light>> HueClient::get_light(std::string id) const {
  auto envelope = co_await fetch_by_id<Light>(ResourceKind::Light, std::move(id));
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return std::move(*envelope).single(ResourceKind::Light);
}

asio::awaitable<HueResult<std::vector<Group>>> HueClient::groups_of_kind(ResourceKind kind) const {
  auto envelope = co_await fetch<Group>(kind);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return std::move(*envelope).data(kind);
}

asio::awaitable<HueResult<DeviceLightMap>> HueClient::device_lights() const {
  auto envelope = co_await fetch<Device>(ResourceKind::Device);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  auto devices = std::move(*envelope).data(ResourceKind::Device);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  DeviceLightMap map;
  for (auto& device : *devices) {
    std::vector<std::string> lights;
    for (auto& service : device.services)
      if (service.rtype == ResourceKind::Light) lights.push_back(std::move(service.rid));
    map.insert_or_assign(std::move(device.id), std::move(lights));  // a later device of the same id wins
  }
  co_return map;
}

asio::awaitable<HueResult<std::vector<Group>>> HueClient::get_all_groups() const {
  auto groups = co_await groups_of_kind(ResourceKind::Room);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  auto zones = co_await groups_of_kind(ResourceKind::Zone);
  if (!zones) co_return std::unexpected(std::move(zones.error()));
  for (auto& zone : *zones) groups->push_back(std::move(zone));
  auto map = co_await device_lights();
  if (!map) co_return std::unexpected(std::move(map.error()));
  for (auto& group : *groups) group.expand_children(*map);
  co_return std::move(*groups);
}

asio::awaitable<HueResult<Group>> HueClient::group(std::string id) const {
  auto groups = co_await get_all_groups();
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  for (auto& group : *groups) {
    bool matches = group.id == id;
    for (const auto& service : group.services)
      matches = matches || (service.rtype == ResourceKind::GroupedLight && service.rid == id);
    if (matches) co_return std::move(group);
  }
  co_return std::unexpected(HueError(HueError::NotFound{ResourceKind::Room, std::move(id)}));
}

asio::awaitable<HueResult<api::GroupState>> HueClient::group_state(std::string id) const {
  auto found = co_await group(std::move(id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto lights = co_await get_all_lights();
  if (!lights) co_return std::unexpected(std::move(lights.error()));
  co_return found->state(*lights);
}

asio::awaitable<HueResult<std::vector<Scene>>> HueClient::get_all_scenes() const {
  auto envelope = co_await fetch<Scene>(ResourceKind::Scene);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return std::move(*envelope).data(ResourceKind::Scene);
}

asio::awaitable<HueResult<Scene>> HueClient::get_scene(std::string id) const {
  auto envelope = co_await fetch_by_id<Scene>(ResourceKind::Scene, std::move(id));
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return std::move(*envelope).single(ResourceKind::Scene);
}

asio::awaitable<HueResult<BridgeConfig>> HueClient::get_bridge_config() const {
  auto envelope = co_await fetch<BridgeConfig>(ResourceKind::Bridge);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return std::move(*envelope).single(ResourceKind::Bridge);
}

asio::awaitable<HueResult<Device>> HueClient::get_device(std::string id) const {
  auto envelope = co_await fetch_by_id<Device>(ResourceKind::Device, std::move(id));
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  co_return std::move(*envelope).single(ResourceKind::Device);
}

// ---- writes ----

asio::awaitable<HueResult<void>> HueClient::set_light_state(std::string id, const SetLightRequest& body) const {
  auto path = resource_path(ResourceKind::Light, id);
  if (!path) co_return std::unexpected(HueError(HueError::NotFound{ResourceKind::Light, std::move(id)}));
  const json::Value json_body = body.to_json();
  co_return co_await command(HueOperation::SetLightState, std::move(*path), json_body);
}

asio::awaitable<HueResult<api::GroupState>> HueClient::set_group_action(std::string id,
                                                                        const SetLightRequest& body) const {
  auto found = co_await group(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto service = found->grouped_light();
  if (!service) co_return std::unexpected(HueError(HueError::NotFound{ResourceKind::GroupedLight, std::move(id)}));
  auto path = resource_path(ResourceKind::GroupedLight, service->rid);
  if (!path) co_return std::unexpected(HueError(HueError::NotFound{ResourceKind::GroupedLight, service->rid}));
  const json::Value json_body = body.to_json();
  auto sent = co_await command(HueOperation::SetGroupAction, std::move(*path), json_body);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto lights = co_await get_all_lights();
  if (!lights) co_return std::unexpected(std::move(lights.error()));
  co_return found->state(*lights);
}

asio::awaitable<HueResult<void>> HueClient::recall_scene(std::string id, const ActivateSceneRequest& body) const {
  auto path = resource_path(ResourceKind::Scene, id);
  if (!path) co_return std::unexpected(HueError(HueError::NotFound{ResourceKind::Scene, std::move(id)}));
  const json::Value json_body = body.to_json();
  co_return co_await command(HueOperation::RecallScene, std::move(*path), json_body);
}

asio::awaitable<HueResult<AllLightsReport>> HueClient::set_all_lights(bool on) const {
  auto lights = co_await get_all_lights();
  if (!lights) co_return std::unexpected(std::move(lights.error()));
  SetLightRequest body;
  body.on = On{on};
  AllLightsReport report;
  for (const auto& light : *lights) {
    ++report.lights;
    auto switched = co_await set_light_state(light.id, body);
    if (!switched) report.failures.push_back(fmt::format("{}: {}", light.metadata.name, switched.error().message()));
  }
  co_return report;
}

}  // namespace relay::plugins::hue
