#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "auth/key_store.hpp"
#include "platform/secret_box.hpp"
#include "plugins/hue/client.hpp"
#include "plugins/hue/pairing.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/ip.hpp"

namespace relay::plugins::hue {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;

util::UtcTime at(std::string_view text) { return util::parse_rfc3339(text).value(); }

std::string platform_protect(const std::filesystem::path& key_file) {
  return platform::protect_secret("foreign-key", key_file).value();
}

class HueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = run_sync(auth::KeyStore::open(db_path()));
    ASSERT_TRUE(keys) << keys.error().report();
    keys_.emplace(std::move(*keys));
  }
  std::filesystem::path db_path() const { return dir_ / "state.db"; }
  HueBridgeStore store() const { return HueBridgeStore(keys_->pool()); }

  // A connection of its own, as the sqlite3 tool or another process would have.
  db::Connection raw() const { return db::Connection::open(db_path(), 1s).value(); }
  std::vector<std::vector<std::string>> rows() const {
    auto c = raw();
    auto stmt = c.prepare(
        "SELECT id, ip_address, api_key, coalesce(bridge_id, 'NULL'), paired_at, "
        "coalesce(last_connected_at, 'NULL') FROM hue_bridge ORDER BY id").value();
    std::vector<std::vector<std::string>> out;
    while (stmt.step().value()) {
      std::vector<std::string> row;
      for (int i = 0; i < 6; ++i) row.push_back(stmt.column_text(i).value());
      out.push_back(std::move(row));
    }
    return out;
  }
  void insert_raw(std::string_view values) const {
    auto c = raw();
    ASSERT_TRUE(c.exec("DELETE FROM hue_bridge"));
    auto done = c.exec(fmt::format("INSERT INTO hue_bridge (id, ip_address, api_key, bridge_id, paired_at, "
                                   "last_connected_at) VALUES ({})", values));
    ASSERT_TRUE(done) << done.error().report();
  }
  static StoredBridge bridge(std::string id, std::string_view ip, std::string key) {
    return StoredBridge{std::move(id), util::parse_ip_literal(ip).value(), std::move(key), "ECB5FAFFFE0A1B2C",
                        at("2025-03-01T18:04:05.1234567+00:00"), at("2025-03-01T18:04:05.1234567Z")};
  }
  std::string outcome(const HueResult<std::optional<StoredBridge>>& read) const {
    if (!read) return read.error().message();
    return *read ? "bridge" : "none";
  }

  testing::TempDir dir_;
  std::optional<auth::KeyStore> keys_;
};

TEST_F(HueStoreTest, AnEmptyTableHasNoBridge) {
  EXPECT_EQ(outcome(run_sync(store().get_bridge())), "none");
  EXPECT_TRUE(run_sync(store().forget()));
  EXPECT_TRUE(run_sync(store().touch("nothing")));
  EXPECT_TRUE(rows().empty());
  auto client = run_sync(HueClient::connect(keys_->pool()));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is<HueError::BridgeNotPaired>());
}

TEST_F(HueStoreTest, SaveReplacesTheRowAndProtectsTheKey) {
  ASSERT_TRUE(run_sync(store().save(bridge("first-id", "192.168.1.20", "first-key"))));
  StoredBridge second = bridge("second-id", "FE80:0:0:0:0:0:0:1", "second-app-key");
  second.bridge_id.reset();
  second.last_connected_at.reset();
  ASSERT_TRUE(run_sync(store().save(second)));

  const auto table = rows();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0][0], "second-id");
  EXPECT_EQ(table[0][1], "fe80::1");
  EXPECT_TRUE(table[0][2].starts_with("qrsec1:")) << table[0][2];
  EXPECT_EQ(table[0][2].find("second-app-key"), std::string::npos);
  EXPECT_EQ(table[0][3], "NULL");
  EXPECT_EQ(table[0][4], "2025-03-01T18:04:05.123456700+00:00");
  EXPECT_EQ(table[0][5], "NULL");

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state-secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store().key_file(), dir_ / "state-secret.key");

  auto read = run_sync(store().get_bridge());
  ASSERT_TRUE(read && *read) << outcome(read);
  EXPECT_EQ((*read)->id, "second-id");
  EXPECT_EQ(util::ip_text((*read)->ip_address), "fe80::1");
  EXPECT_TRUE((*read)->ip_address.is_v6());
  EXPECT_EQ((*read)->api_key, "second-app-key");
  EXPECT_FALSE((*read)->bridge_id);
  EXPECT_EQ((*read)->paired_at, at("2025-03-01T18:04:05.1234567Z"));
  EXPECT_FALSE((*read)->last_connected_at);

  ASSERT_TRUE(run_sync(store().forget()));
  EXPECT_TRUE(rows().empty());
}

// Every read sees the row as it is now, whoever wrote it: a key opened for an
// earlier read never stands in for another row.
TEST_F(HueStoreTest, EachReadSeesTheRowWrittenByAnotherWriter) {
  ASSERT_TRUE(run_sync(store().save(bridge("first-id", "192.168.1.20", "first-key"))));
  auto first = run_sync(store().get_bridge());
  ASSERT_TRUE(first && *first) << outcome(first);
  EXPECT_EQ((*first)->api_key, "first-key");

  {  // a re-pair by another process: its own pool on the same file
    auto other = run_sync(auth::KeyStore::open(db_path()));
    ASSERT_TRUE(other) << other.error().report();
    ASSERT_TRUE(run_sync(HueBridgeStore(other->pool()).save(bridge("first-id", "192.168.1.20", "second-key"))));
  }
  auto second = run_sync(store().get_bridge());
  ASSERT_TRUE(second && *second) << outcome(second);
  EXPECT_EQ((*second)->api_key, "second-key");

  // The same row with a protected key that does not open: refused, not answered from an earlier read.
  const std::string sealed = rows()[0][2];
  std::string broken = sealed;
  char& middle = broken[broken.size() / 2];  // a base64 digit of the sealed box itself
  middle = middle == 'A' ? 'B' : 'A';
  ASSERT_TRUE(raw().exec(fmt::format("UPDATE hue_bridge SET api_key = '{}'", broken)));
  auto refused = run_sync(store().get_bridge());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<HueError::Store>());

  ASSERT_TRUE(raw().exec(fmt::format("UPDATE hue_bridge SET api_key = '{}'", sealed)));
  EXPECT_EQ(run_sync(store().get_bridge())->value().api_key, "second-key");
  ASSERT_TRUE(raw().exec("DELETE FROM hue_bridge"));
  EXPECT_EQ(outcome(run_sync(store().get_bridge())), "none");
}

TEST_F(HueStoreTest, AFailedInsertKeepsTheEarlierRow) {
  ASSERT_TRUE(run_sync(store().save(bridge("kept", "192.168.1.20", "kept-key"))));
  ASSERT_TRUE(raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON hue_bridge WHEN NEW.id = 'refused' "
                         "BEGIN SELECT RAISE(ABORT, 'insert refused by trigger'); END"));
  auto saved = run_sync(store().save(bridge("refused", "192.168.1.21", "new-key")));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<HueError::Store>());
  EXPECT_EQ(saved.error().status(), 500u);
  EXPECT_NE(saved.error().message().find("insert refused by trigger"), std::string::npos) << saved.error().message();
  const auto table = rows();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0][0], "kept");
  EXPECT_EQ(run_sync(store().get_bridge())->value().api_key, "kept-key");
}

TEST_F(HueStoreTest, RacingSavesLeaveOneRow) {
  auto race = [&]() -> boost::asio::awaitable<int> {
    // One I/O thread; the saves still run at once, each on a connection's own thread.
    auto ex = co_await boost::asio::this_coro::executor;
    int ok = 0;
    const auto s = store();
    for (int round = 0; round < 4; ++round) {
      int left = 8;
      boost::asio::steady_timer all(ex, std::chrono::steady_clock::time_point::max());
      for (int i = 0; i < 8; ++i) {
        boost::asio::co_spawn(
            ex, [s, i, round]() { return s.save(bridge(fmt::format("r{}-{}", round, i), "10.0.0.1", "k")); },
            [&](std::exception_ptr, HueResult<void> r) {
              if (r) ++ok;
              if (--left == 0) all.cancel();
            });
      }
      boost::system::error_code ec;
      co_await all.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      EXPECT_EQ(rows().size(), 1u) << "round " << round;
    }
    co_return ok;
  };
  EXPECT_EQ(run_sync(race()), 4 * 8);
}

TEST_F(HueStoreTest, StoredKeysAddressesAndTimesAsTheyAreRead) {
  struct Case {
    std::string values;
    std::string outcome;  // "bridge", or the error message's start
  };
  const std::string tail = "'ECB5FAFFFE0A1B2C', '2025-03-01T18:04:05+00:00', NULL";
  const Case cases[] = {
      {"'a', 'fe80::1', 'plain-key', " + tail, "bridge"},
      {"'a', '192.168.1.2', 'plain-key', NULL, '2025-03-01 18:04:05', NULL", "bridge"},
      {"'a', '[fe80::1]', 'k', " + tail, "Stored Hue bridge address is not an IP address: "},
      {"'a', '192.168.1.2:80', 'k', " + tail, "Stored Hue bridge address is not an IP address: "},
      {"'a', 'bridge.local', 'k', " + tail, "Stored Hue bridge address is not an IP address: "},
      {"'a', 'fe80::1%eth0', 'k', " + tail, "Stored Hue bridge address is not an IP address: "},
      {"'a', '192.168.1.2', 'k', NULL, 'yesterday', NULL", "Hue bridge store failed: "},
      {"'a', '192.168.1.2', X'6b6579', NULL, '2025-03-01T18:04:05+00:00', NULL", "Hue bridge store failed: "},
      {"'a', '192.168.1.2', 'qrsec1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', " + tail,
       "Hue bridge store failed: "},
  };
  for (const auto& c : cases) {
    insert_raw(c.values);
    auto read = run_sync(store().get_bridge());
    EXPECT_TRUE(outcome(read).starts_with(c.outcome)) << c.values << ": " << outcome(read);
  }
  // A plain key already in the table is the key; missing optional columns read as absent.
  insert_raw("'a', '192.168.1.2', 'plain-key', NULL, '2025-03-01T18:04:05+00:00', NULL");
  auto plain = run_sync(store().get_bridge());
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->api_key, "plain-key");
  EXPECT_FALSE((*plain)->bridge_id);
  EXPECT_FALSE((*plain)->last_connected_at);

  // A protected key made under another key file does not open.
  testing::TempDir elsewhere;
  const std::string foreign = platform_protect(elsewhere / "state-secret.key");
  insert_raw("'a', '192.168.1.2', '" + foreign + "', " + tail);
  auto sealed = run_sync(store().get_bridge());
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().is<HueError::Store>()) << sealed.error().message();

  insert_raw("'a', 'bridge.local', 'k', " + tail);
  auto client = run_sync(HueClient::connect(keys_->pool()));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is<HueError::StoredAddress>());
}

TEST_F(HueStoreTest, TouchMovesTheLastConnectionOnly) {
  StoredBridge b = bridge("row", "192.168.1.20", "k");
  b.last_connected_at = b.paired_at;
  ASSERT_TRUE(run_sync(store().save(b)));
  auto client = run_sync(HueClient::connect(keys_->pool()));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), "https://192.168.1.20:443/clip/v2");
  EXPECT_EQ(rows()[0][5], "2025-03-01T18:04:05.123456700+00:00");  // connecting leaves it alone

  ASSERT_TRUE(run_sync(store().touch("another-row")));
  EXPECT_EQ(rows()[0][5], "2025-03-01T18:04:05.123456700+00:00");
  const auto before = util::utc_now();
  ASSERT_TRUE(run_sync(store().touch("row")));
  const auto after = util::utc_now();
  const std::string written = rows()[0][5];
  EXPECT_TRUE(written.ends_with("+00:00")) << written;
  const auto moved = at(written);
  EXPECT_TRUE(before <= moved && moved <= after) << written;
  EXPECT_EQ(run_sync(store().get_bridge())->value().last_connected_at, moved);
  EXPECT_EQ(rows()[0][4], "2025-03-01T18:04:05.123456700+00:00");
}

}  // namespace
}  // namespace relay::plugins::hue
