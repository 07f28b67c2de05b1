#include "server/auth_middleware.hpp"

#include <sodium.h>

#include <chrono>

#include "logging.hpp"
#include "server/body_limit.hpp"
#include "state/shared_state.hpp"
#include "util/base64.hpp"
#include "util/decimal.hpp"
#include "util/digest.hpp"

namespace relay::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::server";
constexpr std::uint64_t kWindowSecs = 300;

bool carries_signed_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string canonical_request(std::string_view method, std::string_view path, std::string_view query,
                              std::string_view timestamp, std::optional<std::string_view> nonce,
                              std::string_view body_hash_hex) {
  std::string text;
  text.reserve(method.size() + path.size() + query.size() + timestamp.size() + 80);
  text.append(method).append("\n").append(path).append("\n").append(query).append("\n").append(timestamp);
  if (nonce) text.append("\n").append(*nonce);
  text.append("\n").append(body_hash_hex);
  return text;
}

bool outside_window(std::int64_t a, std::int64_t b) {
  // Unsigned arithmetic gives the exact distance: it is below 2^64 for any two values.
  std::uint64_t distance = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                  : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  return distance > kWindowSecs;
}

http::Layer auth_middleware(std::shared_ptr<state::SharedState> state) {
  return [state](http::Request req, http::Handler next) -> asio::awaitable<http::Response> {
    auto authorization = req.headers.find_valid("authorization");
    if (!authorization || !authorization->starts_with("Bearer ") || authorization->size() == 7)
      co_return http::Response::empty(401);
    std::string api_key(authorization->substr(7));
    auto signature_text = req.headers.find_valid("x-relay-signature");
    if (!signature_text) co_return http::Response::empty(401);
    auto timestamp_text = req.headers.find_valid("x-relay-timestamp");
    if (!timestamp_text) co_return http::Response::empty(401);
    std::optional<std::string_view> nonce = req.headers.find_valid("x-relay-nonce");
    if (nonce && nonce->empty()) nonce.reset();

    auto public_key = co_await state->key_store.find_active_public_key(api_key);
    if (!public_key) co_return http::Response::empty(500);
    if (!*public_key) co_return http::Response::empty(401);

    auto signature = util::base64_decode(*signature_text);
    if (!signature) co_return http::Response::empty(400);
    auto timestamp = util::parse_i64(*timestamp_text);
    if (!timestamp) co_return http::Response::empty(400);
    std::int64_t now = unix_now();
    if (outside_window(*timestamp, now)) {
      RELAY_WARN(kTarget, "Request timestamp outside allowed window");
      co_return http::Response::empty(401);
    }

    std::string body_hash;
    if (carries_signed_body(req.method)) {
      auto body = co_await req.read_body(body_limit_for_path(*state, req.path()));
      if (!body) co_return http::Response::empty(400);
      body_hash = util::sha256_hex(*body);
    } else {
      // Only the bodies above are signed; no handler may see another one.
      req.discard_body();
      body_hash = util::sha256_hex("");
    }

    if (signature->size() != crypto_sign_BYTES) co_return http::Response::empty(400);
    std::string canonical = canonical_request(req.method, req.path(), req.query().value_or(""), *timestamp_text,
                                              nonce, body_hash);
    const auto& key_bytes = (*public_key)->bytes();
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(canonical.data()),
                                    canonical.size(), key_bytes.data()) != 0) {
      RELAY_WARN(kTarget, "Invalid request signature");
      co_return http::Response::empty(401);
    }

    std::string replay_key = util::sha256_hex(canonical + "\n" + std::string(*signature_text));
    if (!state->replay_cache.insert_once(std::move(replay_key), *timestamp, now)) {
      RELAY_WARN(kTarget, "Replay detected for signed Relay request");
      co_return http::Response::empty(401);
    }
    co_return co_await next(std::move(req));
  };
}

}  // namespace relay::server
