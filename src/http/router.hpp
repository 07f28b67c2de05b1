#pragma once
// Request routing: routes with path parameters, nesting under a prefix,
// merging, fallbacks and layers. A finished router is one immutable handler
// that any number of connections and broker tasks call at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace relay::http {

// A handler runs until it answers. When the client of a connection leaves
// first, its handler is cancelled (terminal cancellation of its coroutine:
// the pending wait ends with operation_aborted, later ones throw).
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// Wraps a handler: may answer itself or call `next`.
using Layer = std::function<boost::asio::awaitable<Response>(Request, Handler next)>;

// Shields the calling handler from that cancellation: it runs to its end even
// when its caller has left (the answer is then dropped). Called first.
boost::asio::awaitable<void> keep_running_when_caller_leaves();

// A route's ":name" segment is percent-decoded; one whose bytes are not UTF-8
// is refused with 400 and a short plain-text explanation before the handler runs.
class Router {
 public:
  // A route for one method; the pattern's ":name" segments capture one path segment.
  // A GET route also answers HEAD, without the body.
  Router& route(std::string method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }

  // Serves `inner` at `prefix` and every path below it; `inner` sees the rest of the path ("/" at least).
  Router& nest(std::string_view prefix, Router inner);
  // Adds another router's routes after these; its fallback, if it has one, replaces this one's.
  Router& merge(Router other);
  // Answers every request that no route matches.
  Router& fallback(Handler handler);
  // Wraps everything added so far, its fallback (or the 404 that stands for one) included.
  Router& layer(Layer layer);

  // The finished router.
  Handler build() const;

  struct Node;

 private:
  std::vector<std::shared_ptr<const Node>> nodes_;
  std::shared_ptr<Handler> fallback_;
};

}  // namespace relay::http
