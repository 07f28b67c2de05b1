#include "db/migrations.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"

namespace relay::db {
namespace {

using namespace std::chrono_literals;

struct RecordRow {
  std::int64_t version;
  std::string description;
  std::string installed_on;
  std::int64_t success;
  std::vector<std::uint8_t> checksum;
  std::int64_t execution_time;
  bool operator==(const RecordRow&) const = default;
};

std::vector<RecordRow> record(Connection& c) {
  auto stmt = c.prepare(
      "SELECT version, description, installed_on, success, checksum, execution_time FROM schema_migrations "
      "ORDER BY version");
  EXPECT_TRUE(stmt);
  std::vector<RecordRow> rows;
  while (stmt->step().value()) {
    rows.push_back({stmt->column_int(0).value(), stmt->column_text(1).value(), stmt->column_text(2).value(),
                    stmt->column_int(3).value(), stmt->column_blob(4).value(), stmt->column_int(5).value()});
  }
  return rows;
}

bool has_object(Connection& c, std::string_view name) {
  auto stmt = c.prepare("SELECT count(*) FROM sqlite_master WHERE name = ?1");
  EXPECT_TRUE(stmt->bind_all({name}));
  EXPECT_TRUE(stmt->step().value());
  return stmt->column_int(0).value() == 1;
}

class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_.path() / "state.db", 1s);
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
  }
  Connection& c() { return *conn_; }
  testing::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(MigrationsTest, AppliesAndRecordsTheStateMigrations) {
  ASSERT_TRUE(apply_migrations(c(), state_migrations()));
  const auto rows = record(c());
  ASSERT_EQ(rows.size(), 4u);
  const char* descriptions[] = {"initial", "hue", "authorized key bindings",
                                "authorized key bindings active api key hash"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].description, descriptions[i]);
    EXPECT_EQ(rows[i].success, 1);
    ASSERT_EQ(rows[i].checksum.size(), 48u);
    const auto expected = util::sha384(state_migrations()[i].sql);
    EXPECT_TRUE(std::ranges::equal(rows[i].checksum, expected));
    EXPECT_GE(rows[i].execution_time, 0);
  }
  for (auto name : {"service_keys", "idx_service_keys_id", "idx_service_keys_revoked", "hue_bridge",
                    "idx_hue_bridge_id", "authorized_key_bindings", "idx_authorized_key_bindings_revoked_at",
                    "idx_authorized_key_bindings_active_api_key_hash"}) {
    EXPECT_TRUE(has_object(c(), name)) << name;
  }
  EXPECT_FALSE(has_object(c(), "idx_authorized_key_bindings_api_key_hash"));
}

TEST_F(MigrationsTest, TheActiveHashIndexAllowsRevokedDuplicatesOnly) {
  ASSERT_TRUE(apply_migrations(c(), state_migrations()));
  ASSERT_TRUE(c().exec(
      "INSERT INTO authorized_key_bindings (id, name, api_key_hash, public_key, revoked_at) "
      "VALUES ('a', 'n', 'h', x'00', '2024-01-01T00:00:00+00:00'), ('b', 'n', 'h', x'00', NULL)"));
  auto dup = c().exec(
      "INSERT INTO authorized_key_bindings (id, name, api_key_hash, public_key) VALUES ('c', 'n', 'h', x'00')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos);
}

TEST_F(MigrationsTest, ApplyingAgainChangesNothing) {
  ASSERT_TRUE(apply_migrations(c(), state_migrations()));
  const auto before = record(c());
  ASSERT_TRUE(apply_migrations(c(), state_migrations()));
  EXPECT_EQ(record(c()), before);
}

TEST_F(MigrationsTest, RefusesARecordThatDoesNotMatch) {
  struct Case {
    const char* tamper;
    const char* message;
  };
  const Case cases[] = {
      {"UPDATE schema_migrations SET checksum = x'00' WHERE version = 2",
       "migration 2 was previously applied but has been modified"},
      {"INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (7, 'future', TRUE, x'00', 1)",
       "migration 7 was previously applied but is missing in the resolved migrations"},
      {"UPDATE schema_migrations SET success = FALSE WHERE version = 3",
       "migration 3 was only partly applied: its record shows no success"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(c().exec("DROP TABLE IF EXISTS schema_migrations"));
    ASSERT_TRUE(apply_migrations(c(), state_migrations()));
    ASSERT_TRUE(c().exec(tc.tamper));
    auto applied = apply_migrations(c(), state_migrations());
    ASSERT_FALSE(applied) << tc.tamper;
    EXPECT_EQ(applied.error().message(), tc.message);
  }
}

TEST_F(MigrationsTest, AFailingMigrationIsRolledBackAndEarlierOnesStay) {
  const Migration migrations[] = {
      {1, "first", "CREATE TABLE a (x);\n"},
      {2, "second", "CREATE TABLE b (x);\nINSERT INTO missing VALUES (1);\n"},
      {3, "third", "CREATE TABLE c (x);\n"},
  };
  auto applied = apply_migrations(c(), migrations);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "Failed to apply migration 2 (second)");
  EXPECT_NE(applied.error().causes().at(0).find("no such table: missing"), std::string::npos);
  const auto rows = record(c());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].version, 1);
  EXPECT_TRUE(has_object(c(), "a"));
  EXPECT_FALSE(has_object(c(), "b"));
  EXPECT_FALSE(has_object(c(), "c"));
}

}  // namespace
}  // namespace relay::db
