#include "plugins/opencode_acp/http.hpp"

#include <string>
#include <utility>

#include "plugins/opencode_acp/handlers.hpp"

namespace relay::plugins::opencode_acp {

namespace asio = boost::asio;

namespace {

using IdHandler = asio::awaitable<Response> (*)(Registry, std::string);
using IdBodyHandler = asio::awaitable<Response> (*)(Registry, std::string, Request);

relay::http::Handler with_id(Registry registry, IdHandler handler) {
  return [registry = std::move(registry), handler](Request req) {
    return handler(registry, std::string(req.param("id")));
  };
}

relay::http::Handler with_id_and_body(Registry registry, IdBodyHandler handler) {
  return [registry = std::move(registry), handler](Request req) {
    std::string id(req.param("id"));
    return handler(registry, std::move(id), std::move(req));
  };
}

}  // namespace

relay::http::Router router(std::shared_ptr<AcpState> registry) {
  relay::http::Router r;
  r.get("/agents", [registry](Request) { return list_agents(registry); });
  r.get("/sessions", [registry](Request req) { return list_sessions(registry, std::move(req)); });
  r.post("/sessions", [registry](Request req) { return start_session(registry, std::move(req)); });
  r.get("/sessions/:id", with_id(registry, &read_session));
  r.post("/sessions/:id/open", with_id_and_body(registry, &open_session));
  r.post("/sessions/:id/prompt", with_id_and_body(registry, &prompt));
  r.post("/sessions/:id/cancel", with_id(registry, &cancel));
  r.post("/sessions/:id/permission", with_id_and_body(registry, &respond_permission));
  r.post("/sessions/:id/config", with_id_and_body(registry, &set_config));
  r.post("/sessions/:id/close", with_id(registry, &close_session));
  return r;
}

}  // namespace relay::plugins::opencode_acp
