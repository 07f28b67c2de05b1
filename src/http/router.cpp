#include "http/router.hpp"

#include <optional>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "util/utf8.hpp"

namespace relay::http {

namespace asio = boost::asio;

namespace {

std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// One member of a router, tried in order: a route, a nested router, or an
// opaque router (one that a layer wrapped; it answers every request).
struct Router::Node {
  enum class Kind { route, nest, opaque } kind;
  std::string method;
  std::vector<std::string> pattern;  // route: its segments; nest: the prefix's segments
  Handler handler;                   // route, opaque
  std::vector<std::shared_ptr<const Node>> inner_nodes;  // nest
  std::shared_ptr<Handler> inner_fallback;               // nest
};

namespace {

using Node = Router::Node;
using Nodes = std::vector<std::shared_ptr<const Node>>;

bool match_pattern(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
                   std::vector<std::pair<std::string, std::string>>& params) {
  if (pattern.size() != segments.size()) return false;
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!pattern[i].empty() && pattern[i].front() == ':') {
      if (segments[i].empty()) return false;
      found.emplace_back(pattern[i].substr(1), percent_decode(segments[i]));
    } else if (pattern[i] != segments[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

// The path below `prefix` ("/" at least), or none when the path is not at or below it.
std::optional<std::string> strip_prefix(const std::vector<std::string>& prefix, std::string_view path) {
  auto segments = split_segments(path);
  if (segments.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (segments[i] != prefix[i]) return std::nullopt;
  std::string rest;
  for (std::size_t i = prefix.size(); i < segments.size(); ++i) rest += "/" + segments[i];
  return rest.empty() ? "/" : rest;
}

// The answer to a path parameter whose percent-decoding is not UTF-8 text,
// given before the route's handler runs.
Response path_rejection(std::string_view name) {
  Response res;
  res.status = 400;
  res.headers.set("content-type", "text/plain; charset=utf-8");
  res.body = fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8", name);
  return res;
}

// Tries the routes, then the nested and opaque routers, then the fallback.
// Answers none when nothing matched and there is no fallback; the request is
// then left as it came (only a handler that answers consumes it).
asio::awaitable<std::optional<Response>> dispatch(const Nodes& nodes, const std::shared_ptr<Handler>& fallback,
                                                  Request& req) {
  auto segments = split_segments(req.route_path);
  bool path_matched = false;
  for (const auto& node : nodes) {
    if (node->kind != Node::Kind::route) continue;
    std::vector<std::pair<std::string, std::string>> params;
    if (!match_pattern(node->pattern, segments, params)) continue;
    path_matched = true;
    bool head_on_get = req.method == "HEAD" && node->method == "GET";
    if (node->method != req.method && !head_on_get) continue;
    for (const auto& [name, value] : params)
      if (!util::is_valid_utf8(value)) co_return path_rejection(name);
    req.params.insert(req.params.end(), params.begin(), params.end());
    Response res = co_await node->handler(std::move(req));
    if (head_on_get) {
      res.headers.set("content-length", std::to_string(res.body.size()));
      res.body.clear();
    }
    co_return res;
  }
  if (path_matched) co_return Response::empty(405);
  for (const auto& node : nodes) {
    if (node->kind == Node::Kind::opaque) co_return co_await node->handler(std::move(req));
    if (node->kind != Node::Kind::nest) continue;
    auto rest = strip_prefix(node->pattern, req.route_path);
    if (!rest) continue;
    std::string outer_path = std::exchange(req.route_path, std::move(*rest));
    auto answer = co_await dispatch(node->inner_nodes, node->inner_fallback, req);
    if (answer) co_return answer;
    req.route_path = std::move(outer_path);
  }
  if (fallback) co_return co_await (*fallback)(std::move(req));
  co_return std::nullopt;
}

Handler finished(Nodes nodes, std::shared_ptr<Handler> fallback) {
  auto tree = std::make_shared<std::pair<Nodes, std::shared_ptr<Handler>>>(std::move(nodes), std::move(fallback));
  return [tree](Request req) -> asio::awaitable<Response> {
    if (req.route_path.empty()) req.route_path = std::string(req.path());
    auto answer = co_await dispatch(tree->first, tree->second, req);
    if (answer) co_return std::move(*answer);
    co_return Response::empty(404);
  };
}

}  // namespace

Router& Router::route(std::string method, std::string_view pattern, Handler handler) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::route;
  node->method = std::move(method);
  node->pattern = split_segments(pattern);
  node->handler = std::move(handler);
  nodes_.push_back(std::move(node));
  return *this;
}

Router& Router::nest(std::string_view prefix, Router inner) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::nest;
  node->pattern = split_segments(prefix);
  node->inner_nodes = std::move(inner.nodes_);
  node->inner_fallback = std::move(inner.fallback_);
  nodes_.push_back(std::move(node));
  return *this;
}

Router& Router::merge(Router other) {
  nodes_.insert(nodes_.end(), other.nodes_.begin(), other.nodes_.end());
  if (other.fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::make_shared<Handler>(std::move(handler));
  return *this;
}

Router& Router::layer(Layer layer) {
  Handler inner = finished(std::move(nodes_), std::move(fallback_));
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::opaque;
  node->handler = [layer = std::move(layer), inner = std::move(inner)](Request req) -> asio::awaitable<Response> {
    co_return co_await layer(std::move(req), inner);
  };
  nodes_ = {std::move(node)};
  fallback_.reset();
  return *this;
}

Handler Router::build() const { return finished(nodes_, fallback_); }

asio::awaitable<void> keep_running_when_caller_leaves() {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
}

}  // namespace relay::http
