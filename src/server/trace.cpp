#include "server/trace.hpp"

#include <chrono>

#include "logging.hpp"

namespace relay::server {

namespace {
constexpr std::string_view kTarget = "quorvane_relay::server::trace";

std::string version_text(unsigned version) {
  if (version == 10) return "HTTP/1.0";
  if (version == 20) return "HTTP/2.0";
  return "HTTP/1.1";
}
}  // namespace

http::Layer trace_layer() {
  return [](http::Request req, http::Handler next) -> boost::asio::awaitable<http::Response> {
    // The span is rendered only when its events can be written at all.
    bool debug = log::enabled(log::Level::debug, kTarget);
    std::string span;
    if (debug)
      span = fmt::format("request{{method={} uri={} version={}}}", req.method, req.target, version_text(req.version));
    auto started = std::chrono::steady_clock::now();
    if (debug) log::emit(log::Level::debug, kTarget, "started processing request", {}, span);

    http::Response res = co_await next(std::move(req));

    auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (debug)
      log::emit(log::Level::debug, kTarget, "finished processing request",
                {log::field("latency", fmt::format("{} ms", latency)), log::field("status", res.status)}, span);
    if (res.status >= 500 && res.status <= 599 && log::enabled(log::Level::error, kTarget))
      log::emit(log::Level::error, kTarget, "response failed",
                {log::field("classification", "Status code: " + http::status_text(res.status)),
                 log::field("latency", fmt::format("{} ms", latency))},
                span);
    co_return res;
  };
}

}  // namespace relay::server
