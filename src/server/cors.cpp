#include "server/cors.hpp"

#include <memory>

#include "logging.hpp"

namespace relay::server {

namespace {

constexpr std::string_view kTarget = "quorvane_relay::server";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

struct Policy {
  bool any_origin = false;
  std::vector<std::string> origins;

  // The allow-origin value for a request, or empty when it gets none.
  std::string allow_origin_for(const http::Request& req) const {
    if (any_origin) return "*";
    const std::string* origin = req.headers.find("origin");
    if (!origin) return {};
    for (const auto& allowed : origins)
      if (allowed == *origin) return allowed;
    return {};
  }

  void decorate(http::Response& res, const http::Request& req) const {
    if (auto allow = allow_origin_for(req); !allow.empty()) res.headers.set("access-control-allow-origin", allow);
    res.headers.set("vary", std::string(kVary));
  }
};

}  // namespace

http::Layer build_cors_layer(const std::vector<std::string>& allowed_origins) {
  auto policy = std::make_shared<Policy>();
  if (allowed_origins.empty()) {
    RELAY_WARN(kTarget, "No allowed_origins configured, allowing all origins (insecure)");
    policy->any_origin = true;
  } else {
    for (const auto& origin : allowed_origins) {
      bool usable = true;
      for (unsigned char c : origin)
        if ((c < 0x20 && c != '\t') || c == 0x7f) usable = false;
      if (!usable) {
        RELAY_WARN(kTarget, fmt::format("Invalid CORS origin '{}': {}", origin, "failed to parse header value"));
        continue;
      }
      if (origin == "*") {
        // A wildcard cannot stand in an exact list; the list means "these origins only".
        RELAY_WARN(kTarget, fmt::format("Invalid CORS origin '{}': {}", origin, "wildcard is not an origin"));
        continue;
      }
      policy->origins.push_back(origin);
    }
    if (policy->origins.empty()) {
      RELAY_WARN(kTarget, "No valid CORS origins found, allowing all origins (insecure)");
      policy->any_origin = true;
    } else {
      RELAY_INFO(kTarget, fmt::format("CORS configured with {} allowed origin(s)", policy->origins.size()));
    }
  }

  return [policy](http::Request req, http::Handler next) -> boost::asio::awaitable<http::Response> {
    if (req.method == "OPTIONS") {
      http::Response preflight = http::Response::empty(200);
      policy->decorate(preflight, req);
      preflight.headers.set("access-control-allow-methods", "*");
      preflight.headers.set("access-control-allow-headers", "*");
      co_return preflight;
    }
    std::string allow = policy->allow_origin_for(req);
    http::Response res = co_await next(std::move(req));
    if (!allow.empty()) res.headers.set("access-control-allow-origin", allow);
    res.headers.set("vary", std::string(kVary));
    co_return res;
  };
}

}  // namespace relay::server
