#include "load/link_settings.hpp"

#include <sodium.h>

#include <fstream>

#include <fmt/format.h>

#include "config/model.hpp"
#include "util/base64.hpp"

namespace relay::bench {

IdentityKey new_identity_key() {
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  sodium_memzero(sk, sizeof sk);
  return {util::base64_encode(std::span<const std::uint8_t>(seed, sizeof seed)),
          util::base64_encode(std::span<const std::uint8_t>(pk, sizeof pk))};
}

Status write_link_settings(const TempHome& home, std::uint16_t broker_port, const IdentityKey& identity) {
  const auto key_file = home.path() / "dynamic-relay-ed25519.key";
  std::ofstream(key_file) << identity.seed << "\n";
  auto config = config::Config::defaults();
  config.dynamic.enabled = true;
  config.dynamic.api_base_url = "http://localhost:9";
  config.dynamic.websocket_url = fmt::format("ws://127.0.0.1:{}/relay", broker_port);
  config.dynamic.relay_identity_id = "bench-relay";
  config.dynamic.connection_id = "bench-connection";
  config.dynamic.workspace_id = "bench-workspace";
  config.dynamic.machine_id = "bench-machine";
  config.dynamic.private_key_path = key_file;
  RELAY_TRY(text, config::to_text(config));
  const auto dir = home.config_home() / "quorvane-relay";
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / "config.json", std::ios::binary);
  out << text;
  if (!out) return fail("Cannot write the relay's settings");
  return {};
}

}  // namespace relay::bench
