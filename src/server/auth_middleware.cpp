#include "server/auth_middleware.hpp"

#include <sodium.h>

#include <chrono>

#include "api/types.hpp"
#include "logging.hpp"
#include "server/body_limit.hpp"
#include "server/signed_request.hpp"
#include "state/shared_state.hpp"
#include "util/base64.hpp"
#include "util/decimal.hpp"
#include "util/digest.hpp"

namespace relay::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::server";

bool carries_signed_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A key lookup that failed: 503 with Retry-After when the state database could
// not be reached for lack of descriptors or memory (a moment later it may be), else 500.
http::Response lookup_failed(const Error& error) {
  if (shortage_of(error)) return api::retry_after_shortage(http::Response::empty(503));
  return http::Response::empty(500);
}

}  // namespace

http::Layer auth_middleware(std::shared_ptr<state::SharedState> state) {
  return [state](http::Request req, http::Handler next) -> asio::awaitable<http::Response> {
    auto signed_headers = read_signed_headers(req.headers);
    if (!signed_headers) co_return http::Response::empty(401);
    std::string api_key(signed_headers->api_key);
    const std::string_view signature_text = signed_headers->signature;
    const std::string_view timestamp_text = signed_headers->timestamp;
    const std::optional<std::string_view> nonce = signed_headers->nonce;

    auto binding = co_await state->key_store.find_active_binding(api_key);
    if (!binding) co_return lookup_failed(binding.error());
    if (!*binding) co_return http::Response::empty(401);

    auto signature = util::base64_decode(signature_text);
    if (!signature) co_return http::Response::empty(400);
    auto timestamp = util::parse_i64(timestamp_text);
    if (!timestamp) co_return http::Response::empty(400);
    auto& replays = state->replay_cache;
    // Announced before the clock is read: a prune that runs after this check
    // keeps this second's keys until the request's own key is stored.
    auto pending = replays.begin(*timestamp);
    if (outside_window(*timestamp, unix_now(), replays.window_secs())) {
      RELAY_WARN(kTarget, "Request timestamp outside allowed window");
      co_return http::Response::empty(401);
    }

    std::string body_hash;
    if (carries_signed_body(req.method)) {
      auto body = co_await req.read_body(body_limit_for_path(*state, req.path()));
      if (!body) co_return http::Response::empty(400);
      body_hash = util::sha256_hex(*body);
      // The body may have taken minutes: the binding is judged as it is now,
      // so a key revoked or replaced meanwhile runs nothing.
      binding = co_await state->key_store.find_active_binding(api_key);
      if (!binding) co_return lookup_failed(binding.error());
      if (!*binding) co_return http::Response::empty(401);
    } else {
      // Only the bodies above are signed; no handler may see another one.
      req.discard_body();
      body_hash = util::sha256_hex("");
    }

    if (signature->size() != crypto_sign_BYTES) co_return http::Response::empty(400);
    std::string canonical = canonical_request(req.method, req.path(), req.query().value_or(""), timestamp_text,
                                              nonce, body_hash);
    const auto& key_bytes = (*binding)->public_key.bytes();
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(canonical.data()),
                                    canonical.size(), key_bytes.data()) != 0) {
      RELAY_WARN(kTarget, "Invalid request signature");
      co_return http::Response::empty(401);
    }

    std::string replay_key = util::sha256_hex(canonical + "\n" + std::string(signature_text));
    // The clock as it is now prunes: a body that took long carries no old time into it.
    if (!replays.insert_once(std::move(replay_key), *timestamp, unix_now())) {
      RELAY_WARN(kTarget, "Replay detected for signed Relay request");
      co_return http::Response::empty(401);
    }
    pending.end();
    req.key_binding_id = std::move((*binding)->id);
    co_return co_await next(std::move(req));
  };
}

}  // namespace relay::server
