// A text frame from the broker: a message that reads, written again in the
// object form, reads as the same message; a request that the relay accepts
// reaches the router as a request whose method and target the HTTP server's
// own parser takes unchanged (both roads see the same requests).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "check.hpp"
#include "dynamic_connector/dispatch.hpp"
#include "dynamic_connector/messages.hpp"
#include "json/bind.hpp"
#include "server/request_head.hpp"
#include "util/base64.hpp"

namespace asio = boost::asio;
namespace dc = relay::dynamic_connector;
using relay::json::Value;

namespace {

Value header_pairs(const dc::HeaderPairs& headers) {
  Value out = Value::array();
  for (const auto& [name, value] : headers) out.push_back(Value::array({name, value}));
  return out;
}

Value object_form(const dc::ServerMessage& message) {
  return std::visit(
      [](const auto& m) -> Value {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, dc::Challenge>)
          return {{"type", "challenge"}, {"session_id", m.session_id}, {"nonce", m.nonce},
                  {"issued_at", m.issued_at}, {"expires_at", m.expires_at}};
        else if constexpr (std::is_same_v<M, dc::Authenticated>)
          return {{"type", "authenticated"}, {"session_generation", m.session_generation},
                  {"heartbeat_interval_ms", m.heartbeat_interval_ms}};
        else if constexpr (std::is_same_v<M, dc::BrokerRequest>)
          return {{"type", "request"}, {"id", m.id}, {"method", m.method}, {"path", m.path},
                  {"headers", header_pairs(m.headers)}, {"body_base64", m.body_base64}};
        else
          return {{"type", "error"}, {"code", m.code}, {"message", m.message}};
      },
      message.kind);
}

bool same(const dc::ServerMessage& a, const dc::ServerMessage& b) { return a.kind == b.kind; }

// The request line as the HTTP server would read it: its method and target, or none.
std::optional<std::pair<std::string, std::string>> server_reads(const std::string& method, const std::string& target) {
  relay::server::RequestParser parser;
  relay::server::prepare_parser(parser);
  const std::string head = method + " " + target + " HTTP/1.1\r\nHost: relay\r\n\r\n";
  boost::beast::error_code ec;
  parser.put(asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  auto req = relay::server::to_request(parser.get());
  return std::pair{req.method, req.target};
}

void check_dispatch(const dc::BrokerRequest& request) {
  asio::io_context io;
  std::optional<relay::http::Request> seen;
  std::optional<std::string> body;
  relay::http::Handler router = [&](relay::http::Request req) -> asio::awaitable<relay::http::Response> {
    auto read = co_await req.read_body(1 << 24);
    if (read) body = std::string(*read);
    seen = std::move(req);
    auto res = relay::http::Response::empty(204);
    res.headers.add("X-Echo", "1");
    co_return res;
  };
  std::optional<relay::Result<dc::DispatchedResponse>> answer;
  asio::co_spawn(io,
                 [&]() -> asio::awaitable<void> {
                   answer = co_await dc::dispatch_request(router, request.method, request.path, request.headers,
                                                          request.body_base64);
                 },
                 asio::detached);
  io.run();
  FUZZ_CHECK(answer.has_value(), "dispatch did not finish");
  if (!*answer) {
    FUZZ_CHECK(!seen, "a refused request reached the router");
    return;
  }
  FUZZ_CHECK(seen.has_value(), "an accepted request never reached the router");
  FUZZ_CHECK((*answer)->status == 204 && (*answer)->headers.size() == 1 && (*answer)->headers[0].first == "x-echo",
             "the router's answer came back otherwise");
  auto decoded = relay::util::base64_decode(request.body_base64);
  FUZZ_CHECK(decoded && body && *body == std::string(decoded->begin(), decoded->end()),
             "the router read another body than the broker sent");
  FUZZ_CHECK(seen->path().starts_with("/api/"), "an accepted path outside /api/");
  auto server = server_reads(seen->method, seen->target);
  FUZZ_CHECK(server.has_value(), "the HTTP server would refuse a request the broker road accepts");
  FUZZ_CHECK(server->first == seen->method && server->second == seen->target,
             "the HTTP server would read another method or target");
  FUZZ_CHECK(seen->headers.all().size() == request.headers.size(), "headers were lost on the way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto message = dc::read_server_message(as_text(data, size));
  if (!message) {
    FUZZ_CHECK(!message.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  auto again = dc::read_server_message(relay::json::to_compact(object_form(*message)));
  FUZZ_CHECK(again.has_value(), "a message written in the object form is refused");
  FUZZ_CHECK(same(*message, *again), "a message written in the object form reads as another one");
  if (auto* request = std::get_if<dc::BrokerRequest>(&message->kind)) check_dispatch(*request);
  return 0;
}
