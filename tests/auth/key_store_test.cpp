#include "auth/key_store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/keys.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace relay::auth {
namespace {

using namespace std::chrono_literals;
using testing::new_public_key;
using testing::new_public_key_bytes;
using testing::run_sync;

class KeyStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / "config" / "quorvane-relay" / "state.db"; }

  KeyStore open() {
    auto store = run_sync(KeyStore::open(db_path()));
    EXPECT_TRUE(store) << store.error().report();
    return std::move(*store);
  }
  // A connection of its own, as another process would have.
  db::Connection raw() {
    auto c = db::Connection::open(db_path(), 1s);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  std::vector<std::string> record() {
    auto c = raw();
    auto stmt = c.prepare(
        "SELECT version || '|' || description || '|' || installed_on || '|' || success || '|' || "
        "length(checksum) || '|' || execution_time FROM schema_migrations ORDER BY version");
    std::vector<std::string> rows;
    while (stmt->step().value()) rows.push_back(stmt->column_text(0).value());
    return rows;
  }

  testing::TempDir dir_;
};

TEST_F(KeyStoreTest, OpeningCreatesTheFolderAndTheSchema) {
  open();
  ASSERT_TRUE(std::filesystem::exists(db_path()));
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const auto rows = record();
  ASSERT_EQ(rows.size(), 4u);
  const char* prefixes[] = {"1|initial|", "2|hue|", "3|authorized key bindings|",
                            "4|authorized key bindings active api key hash|"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(rows[i].starts_with(prefixes[i])) << rows[i];
    EXPECT_NE(rows[i].find("|1|48|"), std::string::npos) << rows[i];
  }
}

TEST_F(KeyStoreTest, ReopeningAppliesNothing) {
  open();
  const auto before = record();
  open();
  EXPECT_EQ(record(), before);
}

TEST_F(KeyStoreTest, RefusesADatabaseWhoseRecordDoesNotMatch) {
  struct Case {
    const char* tamper;
    const char* cause;
  };
  const Case cases[] = {
      {"UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 1",
       "migration 1 was previously applied but has been modified"},
      {"INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (5, 'later', TRUE, zeroblob(48), 1)",
       "migration 5 was previously applied but is missing in the resolved migrations"},
  };
  for (const auto& tc : cases) {
    std::filesystem::remove(db_path());
    open();
    ASSERT_TRUE(raw().exec(tc.tamper));
    auto store = run_sync(KeyStore::open(db_path()));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().chain(), (std::vector<std::string>{"Failed to run database migrations", tc.cause}));
  }
}

TEST_F(KeyStoreTest, OpenReportsWhatCouldNotBeOpened) {
  // The folder cannot be made: a file is in its way. The system's error comes unchanged.
  std::ofstream(dir_.path() / "config") << "x";
  auto blocked = run_sync(KeyStore::open(db_path()));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().chain().size(), 1u);
  EXPECT_NE(blocked.error().os_code(), 0);

  // The database path is a folder.
  auto folder = run_sync(KeyStore::open(dir_.path()));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Failed to connect to SQLite database");
}

TEST_F(KeyStoreTest, CreateRefusesBadInputAndWritesNothing) {
  auto store = open();
  std::string unpadded = new_public_key();
  unpadded.pop_back();
  const auto short_key = util::base64_encode(std::span<const std::uint8_t>(new_public_key_bytes()).first(31));
  struct Case {
    std::string name, key;
    const char* message;
  };
  const Case cases[] = {
      {"", new_public_key(), "name is required"},
      {" \t\n ", new_public_key(), "name is required"},
      {"\u3000\u00a0", new_public_key(), "name is required"},
      {"laptop", "@@@@", "Invalid base64 encoding for public key"},
      {"laptop", unpadded, "Invalid base64 encoding for public key"},
      {"laptop", short_key, "Invalid public key length"},
  };
  for (const auto& c : cases) {
    auto created = run_sync(store.create_key_binding(c.name, c.key));
    ASSERT_FALSE(created) << c.name << " " << c.key;
    EXPECT_EQ(created.error().message(), c.message);
  }
  EXPECT_TRUE(run_sync(store.list_key_bindings()).value().empty());
}

TEST_F(KeyStoreTest, CreateStoresOnlyTheHashOfANewApiKey) {
  auto store = open();
  const auto key = new_public_key_bytes();
  auto created = run_sync(store.create_key_binding("\u2003 laptop\t", util::base64_encode(key)));
  ASSERT_TRUE(created) << created.error().report();
  const auto& [binding, api_key] = *created;
  EXPECT_EQ(api_key.size(), 38u);
  EXPECT_TRUE(api_key.starts_with("relay_"));
  EXPECT_EQ(binding.name, "laptop");
  EXPECT_EQ(binding.id.size(), 21u);
  EXPECT_EQ(binding.api_key_hash, hash_api_key(api_key));
  EXPECT_EQ(binding.public_key.bytes(), key);
  EXPECT_FALSE(binding.revoked_at);

  auto listed = run_sync(store.list_key_bindings());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), binding);  // times round-trip exactly

  auto found = run_sync(store.find_active_public_key(api_key));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value().bytes(), key);

  auto c = raw();
  auto stmt = c.prepare("SELECT created_at FROM authorized_key_bindings");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_TRUE(stmt->column_text(0).value().ends_with("+00:00"));

  std::ifstream file(db_path(), std::ios::binary);
  const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents.find(api_key.substr(6)), std::string::npos);
  EXPECT_NE(contents.find(binding.api_key_hash), std::string::npos);
}

TEST_F(KeyStoreTest, ImportUsesTheApiKeyExactlyAsGiven) {
  auto store = open();
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto imported = run_sync(store.import_key_binding("ops", blank, new_public_key()));
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message(), "api key is required");
  }
  auto no_name = run_sync(store.import_key_binding(" ", "", new_public_key()));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message(), "name is required");

  auto imported = run_sync(store.import_key_binding("ops", "relay_secret ", new_public_key()));
  ASSERT_TRUE(imported) << imported.error().report();
  EXPECT_EQ(imported->api_key_hash, hash_api_key("relay_secret "));
  EXPECT_TRUE(run_sync(store.find_active_public_key("relay_secret ")).value().has_value());
  EXPECT_FALSE(run_sync(store.find_active_public_key("relay_secret")).value().has_value());
}

TEST_F(KeyStoreTest, ImportingAgainReplacesTheActiveBinding) {
  auto store = open();
  const auto first_key = new_public_key_bytes();
  const auto second_key = new_public_key_bytes();
  auto first = run_sync(store.import_key_binding("ops", "relay_same", util::base64_encode(first_key)));
  auto second = run_sync(store.import_key_binding("ops", "relay_same", util::base64_encode(second_key)));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);

  auto listed = run_sync(store.list_key_bindings()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, second->id);
  EXPECT_FALSE(listed[0].revoked_at);
  EXPECT_EQ(listed[1].id, first->id);
  ASSERT_TRUE(listed[1].revoked_at);
  EXPECT_GE(*listed[1].revoked_at, first->created_at);
  EXPECT_LE(*listed[1].revoked_at, second->created_at);

  EXPECT_EQ(run_sync(store.find_active_public_key("relay_same")).value()->bytes(), second_key);
}

TEST_F(KeyStoreTest, RevokeAnswersWhetherAnActiveBindingWasRevoked) {
  auto store = open();
  auto created = run_sync(store.create_key_binding("laptop", new_public_key())).value();
  EXPECT_FALSE(run_sync(store.revoke_key_binding("no-such-id")).value());
  EXPECT_FALSE(run_sync(store.revoke_key_binding(created.binding.id + " ")).value());
  EXPECT_TRUE(run_sync(store.revoke_key_binding(created.binding.id)).value());
  EXPECT_FALSE(run_sync(store.find_active_public_key(created.api_key)).value().has_value());

  const auto revoked_at = run_sync(store.list_key_bindings()).value().at(0).revoked_at;
  ASSERT_TRUE(revoked_at);
  EXPECT_FALSE(run_sync(store.revoke_key_binding(created.binding.id)).value());
  EXPECT_EQ(run_sync(store.list_key_bindings()).value().at(0).revoked_at, revoked_at);  // set once
}

TEST_F(KeyStoreTest, ListsEveryBindingNewestFirst) {
  auto store = open();
  std::vector<std::string> ids;
  for (const char* name : {"one", "two", "three"}) {
    ids.push_back(run_sync(store.create_key_binding(name, new_public_key())).value().binding.id);
  }
  ASSERT_TRUE(run_sync(store.revoke_key_binding(ids[1])).value());
  auto listed = run_sync(store.list_key_bindings()).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, ids[2]);
  EXPECT_EQ(listed[1].id, ids[1]);
  EXPECT_TRUE(listed[1].revoked_at);
  EXPECT_EQ(listed[2].id, ids[0]);
}

TEST_F(KeyStoreTest, AStoredKeyOfTheWrongLengthFailsListAndLookup) {
  auto store = open();
  ASSERT_TRUE(run_sync(store.create_key_binding("fine", new_public_key())));
  auto c = raw();
  auto insert = c.prepare(
      "INSERT INTO authorized_key_bindings (id, name, api_key_hash, public_key, created_at) "
      "VALUES ('bad', 'bad', ?1, zeroblob(31), '2000-01-01T00:00:00+00:00')");
  ASSERT_TRUE(insert->bind_all({hash_api_key("relay_broken")}));
  ASSERT_TRUE(insert->run());

  auto listed = run_sync(store.list_key_bindings());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().chain(), std::vector<std::string>{"Invalid public key length"});
  auto found = run_sync(store.find_active_public_key("relay_broken"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain(), std::vector<std::string>{"Invalid public key length"});
}

TEST_F(KeyStoreTest, EachLookupSeesTheDatabaseAsItIsNow) {
  auto store = open();
  const auto a = new_public_key_bytes();
  const auto b = new_public_key_bytes();
  ASSERT_TRUE(run_sync(store.import_key_binding("a", "relay_a", util::base64_encode(a))));
  ASSERT_TRUE(run_sync(store.import_key_binding("b", "relay_b", util::base64_encode(b))));
  auto c = raw();
  auto insert = c.prepare(
      "INSERT INTO authorized_key_bindings (id, name, api_key_hash, public_key, created_at) "
      "VALUES (?1, ?1, ?2, ?3, '2000-01-01T00:00:00+00:00')");
  ASSERT_TRUE(insert);
  const std::vector<std::uint8_t> off_curve(32, 0xff);  // not a canonical encoding
  ASSERT_TRUE(insert->bind_all({"off", hash_api_key("relay_off"), std::span<const std::uint8_t>(off_curve)}));
  ASSERT_TRUE(insert->run());
  ASSERT_TRUE(c.exec(
      "INSERT INTO authorized_key_bindings (id, name, api_key_hash, public_key, created_at) "
      "VALUES ('text', 'text', '" + hash_api_key("relay_text") + "', 'not a blob', '2000-01-01T00:00:00+00:00')"));

  // The same connection answers every lookup here; each one starts afresh.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run_sync(store.find_active_public_key("relay_a")).value()->bytes(), a);
    auto off = run_sync(store.find_active_public_key("relay_off"));
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "Invalid public key: not a canonical Ed25519 point of prime order");
    auto text = run_sync(store.find_active_public_key("relay_text"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "Failed to fetch key binding");
    EXPECT_EQ(run_sync(store.find_active_public_key("relay_b")).value()->bytes(), b);
    EXPECT_FALSE(run_sync(store.find_active_public_key("relay_none")).value().has_value());
  }
  EXPECT_EQ(store.pool().size(), 1u);

  // Revoked by another process: the very next lookup finds nothing.
  ASSERT_TRUE(c.exec("UPDATE authorized_key_bindings SET revoked_at = '2001-01-01T00:00:00+00:00' WHERE name = 'a'"));
  EXPECT_FALSE(run_sync(store.find_active_public_key("relay_a")).value().has_value());
  EXPECT_EQ(run_sync(store.find_active_public_key("relay_b")).value()->bytes(), b);
}

// A key's active binding, and whether a binding is still active, as the
// database holds them at each call: replaced by an import, revoked or deleted
// by another connection.
TEST_F(KeyStoreTest, FindsAKeysActiveBindingAndWhetherABindingIsStillActive) {
  auto store = open();
  auto first = run_sync(store.import_key_binding("ops", "relay_k", new_public_key())).value();
  EXPECT_EQ(run_sync(store.find_active_binding("relay_k")).value()->id, first.id);
  EXPECT_TRUE(run_sync(store.is_binding_active(first.id)).value());
  auto second = run_sync(store.import_key_binding("ops", "relay_k", new_public_key())).value();
  EXPECT_EQ(run_sync(store.find_active_binding("relay_k")).value()->id, second.id);
  EXPECT_FALSE(run_sync(store.is_binding_active(first.id)).value());
  EXPECT_TRUE(run_sync(store.is_binding_active(second.id)).value());

  auto c = raw();
  ASSERT_TRUE(c.exec("UPDATE authorized_key_bindings SET revoked_at = '2001-01-01T00:00:00+00:00' WHERE id = '" +
                     second.id + "'"));
  EXPECT_FALSE(run_sync(store.find_active_binding("relay_k")).value().has_value());
  EXPECT_FALSE(run_sync(store.is_binding_active(second.id)).value());
  auto third = run_sync(store.create_key_binding("laptop", new_public_key())).value();
  EXPECT_TRUE(run_sync(store.is_binding_active(third.binding.id)).value());
  ASSERT_TRUE(c.exec("DELETE FROM authorized_key_bindings WHERE id = '" + third.binding.id + "'"));
  EXPECT_FALSE(run_sync(store.is_binding_active(third.binding.id)).value());
  EXPECT_FALSE(run_sync(store.is_binding_active("")).value());
  EXPECT_FALSE(run_sync(store.find_active_binding(third.api_key)).value().has_value());
}

TEST_F(KeyStoreTest, AKeyThatPassedOnceIsStillCheckedOnEveryLookup) {
  auto store = open();
  const auto good = new_public_key_bytes();
  // Bytes that differ from the good key only after its first byte and form no valid point.
  auto bad = good;
  for (int i = 0; i < 256 && crypto_core_ed25519_is_valid_point(bad.data()) == 1; ++i) {
    bad = good;
    bad[1] ^= static_cast<std::uint8_t>(i + 1);
  }
  ASSERT_NE(crypto_core_ed25519_is_valid_point(bad.data()), 1);
  ASSERT_TRUE(run_sync(store.import_key_binding("m", "relay_m", util::base64_encode(good))));
  EXPECT_EQ(run_sync(store.find_active_public_key("relay_m")).value()->bytes(), good);

  auto c = raw();
  auto update = c.prepare("UPDATE authorized_key_bindings SET public_key = ?1");
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->bind_all({std::span<const std::uint8_t>(bad)}));
  ASSERT_TRUE(update->run());
  auto found = run_sync(store.find_active_public_key("relay_m"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "Invalid public key: not a canonical Ed25519 point of prime order");
}

TEST_F(KeyStoreTest, ReadsTimesInOtherSqliteFormsAndRefusesGarbage) {
  auto store = open();
  auto c = raw();
  auto insert = c.prepare(
      "INSERT INTO authorized_key_bindings (id, name, api_key_hash, public_key) VALUES ('old', 'old', 'h', ?1)");
  const auto key = new_public_key_bytes();
  ASSERT_TRUE(insert->bind_all({std::span<const std::uint8_t>(key)}));
  ASSERT_TRUE(insert->run());  // created_at from CURRENT_TIMESTAMP: "YYYY-MM-DD HH:MM:SS"
  auto listed = run_sync(store.list_key_bindings());
  ASSERT_TRUE(listed) << listed.error().report();
  EXPECT_LE(listed->at(0).created_at - util::utc_now(), 1s);

  ASSERT_TRUE(c.exec("UPDATE authorized_key_bindings SET created_at = 'last tuesday'"));
  auto garbled = run_sync(store.list_key_bindings());
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "Failed to list key bindings");
}

TEST_F(KeyStoreTest, AFailedInsertKeepsTheEarlierBinding) {
  auto store = open();
  const auto key = new_public_key_bytes();
  ASSERT_TRUE(run_sync(store.import_key_binding("ops", "relay_k", util::base64_encode(key))));
  ASSERT_TRUE(raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON authorized_key_bindings WHEN NEW.name = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto failed = run_sync(store.import_key_binding("boom", "relay_k", new_public_key()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to store authorized key binding");
  EXPECT_EQ(run_sync(store.find_active_public_key("relay_k")).value()->bytes(), key);
  auto listed = run_sync(store.list_key_bindings()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].revoked_at);
}

TEST_F(KeyStoreTest, CopiesShareThePoolThatOtherTablesUse) {
  auto store = open();
  const KeyStore copy = store;
  auto saved = run_sync(copy.pool().run([](db::Connection& c) {
    return c.exec(
        "INSERT INTO hue_bridge (id, ip_address, api_key, paired_at) "
        "VALUES ('b', '192.0.2.1', 'k', '2024-01-01T00:00:00+00:00')");
  }));
  ASSERT_TRUE(saved) << saved.error().report();
  auto count = run_sync(store.pool().run([](db::Connection& c) -> Result<std::int64_t> {
    RELAY_TRY(stmt, c.prepare("SELECT count(*) FROM hue_bridge"));
    RELAY_CHECK(stmt.step());
    return stmt.column_int(0);
  }));
  EXPECT_EQ(count.value(), 1);
  EXPECT_EQ(store.pool().size(), copy.pool().size());
}

TEST_F(KeyStoreTest, ConcurrentLookupsShareTheStore) {
  auto store = open();
  auto created = run_sync(store.create_key_binding("laptop", new_public_key())).value();
  std::atomic<int> found = 0;
  run_sync(
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 20; ++i) {
          boost::asio::co_spawn(
              ex,
              [&]() -> boost::asio::awaitable<void> {
                auto key = co_await store.find_active_public_key(created.api_key);
                if (key && *key) ++found;
              },
              [](std::exception_ptr) {});
        }
        for (int i = 0; i < 1000 && found < 20; ++i) co_await testing::sleep_for(10ms);
      }(),
      2);
  EXPECT_EQ(found, 20);
  EXPECT_LE(store.pool().size(), 5u);
}

}  // namespace
}  // namespace relay::auth
