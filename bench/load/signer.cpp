#include "load/signer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "auth/key_store.hpp"
#include "server/auth_middleware.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace relay::bench {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<std::string>> bind_key(std::filesystem::path state_db, std::string public_key) {
  auto store = co_await auth::KeyStore::open(std::move(state_db));
  if (!store) co_return fail(std::move(store).error());
  auto created = co_await store->create_key_binding("bench", std::move(public_key));
  if (!created) co_return fail(std::move(created).error());
  co_return std::move(created->api_key);
}

}  // namespace

Result<Signer> Signer::create_bound(const std::filesystem::path& state_db) {
  if (sodium_init() < 0) return fail("libsodium did not initialise");
  Signer signer;
  crypto_sign_keypair(signer.public_key_.data(), signer.secret_key_.data());
  std::array<std::uint8_t, 8> prefix{};
  randombytes_buf(prefix.data(), prefix.size());
  signer.nonce_prefix_ = util::to_hex(prefix);

  // The store and its connections are gone before the server opens the file.
  Result<std::string> api_key = fail("key binding did not finish");
  {
    asio::io_context io;
    auto done = asio::co_spawn(io, bind_key(state_db, util::base64_encode(signer.public_key_)), asio::use_future);
    io.run();
    api_key = done.get();
  }
  if (!api_key) return fail(std::move(api_key).error().context("Cannot create the bench key binding"));
  signer.api_key_ = std::move(*api_key);
  return signer;
}

SignedHeaders Signer::sign(std::string_view method, std::string_view path, std::string_view body_hash,
                           std::string timestamp, std::string nonce) const {
  std::string canonical = server::canonical_request(method, path, "", timestamp, nonce, body_hash);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(canonical.data()),
                       canonical.size(), secret_key_.data());
  return {util::base64_encode(signature), std::move(timestamp), std::move(nonce)};
}

std::vector<SignedHeaders> Signer::sign_many(std::string_view method, std::string_view path, std::string_view body,
                                             std::size_t count) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const std::string body_hash = util::sha256_hex(body);
  const std::uint64_t first = issued_;
  issued_ += count;

  std::vector<SignedHeaders> out(count);
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  const std::size_t share = (count + workers - 1) / workers;
  std::vector<std::jthread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    const std::size_t begin = w * share;
    const std::size_t end = std::min(count, begin + share);
    if (begin >= end) break;
    threads.emplace_back([&, begin, end] {
      for (std::size_t i = begin; i < end; ++i)
        out[i] = sign(method, path, body_hash, timestamp, fmt::format("{}-{:x}", nonce_prefix_, first + i));
    });
  }
  threads.clear();  // joins
  return out;
}

std::vector<SignedHeaders> Signer::sign_get_headers(std::string_view path, std::size_t count) {
  return sign_many("GET", path, "", count);
}

std::vector<std::string> Signer::sign_with_body(std::string_view method, std::string_view path, std::string_view body,
                                                std::string_view host, std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (auto& h : sign_many(method, path, body, count))
    out.push_back(fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nX-Relay-Signature: {}\r\n"
        "X-Relay-Timestamp: {}\r\nX-Relay-Nonce: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        method, path, host, api_key_, h.signature, h.timestamp, h.nonce, body.size(), body));
  return out;
}

std::vector<std::string> Signer::sign_gets(std::string_view path, std::string_view host, std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (auto& h : sign_get_headers(path, count))
    out.push_back(fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nX-Relay-Signature: {}\r\n"
        "X-Relay-Timestamp: {}\r\nX-Relay-Nonce: {}\r\n\r\n",
        path, host, api_key_, h.signature, h.timestamp, h.nonce));
  return out;
}

std::string plain_get(std::string_view path, std::string_view host) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, host);
}

}  // namespace relay::bench
