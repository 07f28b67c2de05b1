// `serve` and the `key` command on one home while the user changes the state
// database under the running server: the server answers from the file that
// the command line reads and writes, not from one that is gone.
#include <sodium.h>

#include <array>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/run_binary.hpp"
#include "db/connection.hpp"
#include "support/relay_server.hpp"
#include "support/text.hpp"
#include "util/base64.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// A new signing key, bound by `key create` run as its own process on the server's home.
Credentials create_key(const RelayHome& home, const std::string& name) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};  // the seed, then the public key
  crypto_sign_keypair(pk.data(), sk.data());
  Credentials c;
  c.seed = util::base64_encode(std::span<const std::uint8_t>(sk).first(32));
  c.public_key = util::base64_encode(pk);
  auto r = run_relay_with_input({"key", "create", "--public-key-stdin", "-n", name, "-f", "json"}, c.public_key + "\n",
                                home.env());
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return c;
  auto created = nlohmann::json::parse(r.out);
  c.api_key = created.at("api_key").get<std::string>();
  c.binding_id = created.at("id").get<std::string>();
  return c;
}

// The status of a signed GET /api/status; a fresh nonce each time, so no answer is a replay's.
unsigned status_of(const RelayServer& server, const Credentials& key) {
  static int sent = 0;
  auto reply = signed_once(server, key, {.nonce = "n" + std::to_string(++sent)});
  EXPECT_TRUE(reply) << reply.error().report();
  return reply ? reply->status : 0;
}

TEST(ServeStateDb, AStateDbRemovedWhileServingIsFollowedToTheFileTheCommandLineUses) {
  auto started = RelayServer::start();
  ASSERT_TRUE(started) << started.error().message();
  RelayServer& server = **started;
  const auto old_key = create_key(server.home(), "old");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(status_of(server, old_key), 200u);

  // As a user resetting the keys would: the file goes, and the next `key create` makes a new one.
  ASSERT_TRUE(std::filesystem::remove(server.home().state_db()));
  const auto new_key = create_key(server.home(), "new");

  // Within a few seconds the server has noticed and answers from the new file only.
  constexpr std::string_view kNoticed = " WARN quorvane_relay::db: the database file was removed or replaced while open";
  unsigned new_status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < deadline) {
    new_status = status_of(server, new_key);
    if (new_status == 200 && count_of(server.log(), kNoticed) > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(new_status, 200u) << server.log();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(server, old_key), 401u);

  // The command line sees what the server accepts, and nothing else.
  auto listed = run_relay({"key", "list", "-f", "json"}, server.home().env());
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto bindings = nlohmann::json::parse(listed.out);
  ASSERT_EQ(bindings.size(), 1u) << listed.out;
  EXPECT_EQ(bindings[0].at("id"), new_key.binding_id);
  auto revoked = run_relay({"key", "revoke", "--", new_key.binding_id}, server.home().env());
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(status_of(server, new_key), 401u);

  EXPECT_EQ(count_of(server.log(), kNoticed), 1u) << server.log();
}

TEST(ServeStateDb, AFolderRemovedWhileServingIsMadeAgainByTheServerAsAtStart) {
  auto started = RelayServer::start();
  ASSERT_TRUE(started) << started.error().message();
  RelayServer& server = **started;
  const auto old_key = create_key(server.home(), "old");
  ASSERT_EQ(status_of(server, old_key), 200u);

  // The whole folder goes; nothing but the server makes it again.
  const auto folder = server.home().config_dir();
  ASSERT_GT(std::filesystem::remove_all(folder), 0u);
  unsigned old_status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < deadline) {
    old_status = status_of(server, old_key);
    if (old_status == 401) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(old_status, 401u) << server.log();

  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(server.home().state_db()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  {
    auto c = db::Connection::open_read_only(server.home().state_db());
    ASSERT_TRUE(c) << c.error().report();
    auto applied = c->prepare("SELECT count(*) FROM schema_migrations WHERE success");
    ASSERT_TRUE(applied) << applied.error().report();
    ASSERT_TRUE(applied->step().value_or(false));
    EXPECT_EQ(applied->column_int(0).value_or(0), 4);
  }  // its read ends here, before the command line writes

  const auto new_key = create_key(server.home(), "new");
  EXPECT_EQ(status_of(server, new_key), 200u);
}

}  // namespace
}  // namespace relay::testing
