#include "db/migrations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "util/digest.hpp"

namespace relay::db {

namespace {

// The scripts' bytes are checksummed into every database that applied them.
constexpr std::string_view kInitial = R"sql(-- Service keys table for Ed25519 authentication
CREATE TABLE IF NOT EXISTS service_keys (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    public_key BLOB NOT NULL, -- 32 bytes Ed25519 public key
    private_key BLOB NOT NULL, -- 32 bytes Ed25519 private key (encrypted at rest in future)
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    revoked BOOLEAN NOT NULL DEFAULT FALSE
);

-- Index for looking up keys by ID
CREATE INDEX IF NOT EXISTS idx_service_keys_id ON service_keys(id);

-- Index for finding non-revoked keys
CREATE INDEX IF NOT EXISTS idx_service_keys_revoked ON service_keys(revoked) WHERE revoked = FALSE;
)sql";

constexpr std::string_view kHue = R"sql(-- Hue Bridge storage table
-- Stores Hue Bridge connection credentials and metadata
CREATE TABLE IF NOT EXISTS hue_bridge (
    id TEXT PRIMARY KEY,
    ip_address TEXT NOT NULL,
    api_key TEXT NOT NULL,
    bridge_id TEXT,
    paired_at TIMESTAMP NOT NULL,
    last_connected_at TIMESTAMP
);

-- Index for quick lookup of bridge configuration
CREATE INDEX IF NOT EXISTS idx_hue_bridge_id ON hue_bridge(id);
)sql";

constexpr std::string_view kAuthorizedKeyBindings = R"sql(-- Authorized key bindings for tamsek relay auth.
-- Stores API key hash + public key only (no private keys).
CREATE TABLE IF NOT EXISTS authorized_key_bindings (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    api_key_hash TEXT NOT NULL,
    public_key BLOB NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    revoked_at TIMESTAMP
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_authorized_key_bindings_api_key_hash ON authorized_key_bindings(api_key_hash);
CREATE INDEX IF NOT EXISTS idx_authorized_key_bindings_revoked_at ON authorized_key_bindings(revoked_at);
)sql";

constexpr std::string_view kActiveApiKeyHash = R"sql(DROP INDEX IF EXISTS idx_authorized_key_bindings_api_key_hash;
CREATE UNIQUE INDEX IF NOT EXISTS idx_authorized_key_bindings_active_api_key_hash ON authorized_key_bindings(api_key_hash) WHERE revoked_at IS NULL;
)sql";

constexpr std::array<Migration, 4> kStateMigrations = {{
    {1, "initial", kInitial},
    {2, "hue", kHue},
    {3, "authorized key bindings", kAuthorizedKeyBindings},
    {4, "authorized key bindings active api key hash", kActiveApiKeyHash},
}};

constexpr std::string_view kCreateRecord = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);)sql";

struct Recorded {
  std::int64_t version;
  std::vector<std::uint8_t> checksum;
};

Result<std::optional<std::int64_t>> first_partly_applied(Connection& c) {
  RELAY_TRY(stmt, c.prepare("SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1"));
  RELAY_TRY(row, stmt.step());
  if (!row) return std::optional<std::int64_t>{};
  RELAY_TRY(version, stmt.column_int(0));
  return std::optional<std::int64_t>(version);
}

Result<std::vector<Recorded>> recorded_migrations(Connection& c) {
  RELAY_TRY(stmt, c.prepare("SELECT version, checksum FROM schema_migrations ORDER BY version"));
  std::vector<Recorded> out;
  for (;;) {
    RELAY_TRY(row, stmt.step());
    if (!row) break;
    RELAY_TRY(version, stmt.column_int(0));
    RELAY_TRY(checksum, stmt.column_blob(1));
    out.push_back({version, std::move(checksum)});
  }
  return out;
}

Result<std::optional<std::vector<std::uint8_t>>> recorded_checksum(Connection& c, std::int64_t version) {
  RELAY_TRY(stmt, c.prepare("SELECT checksum FROM schema_migrations WHERE version = ?1"));
  RELAY_CHECK(stmt.bind_all({version}));
  RELAY_TRY(row, stmt.step());
  if (!row) return std::optional<std::vector<std::uint8_t>>{};
  RELAY_TRY(checksum, stmt.column_blob(0));
  return std::optional<std::vector<std::uint8_t>>(std::move(checksum));
}

Status check_checksum(const Migration& m, std::span<const std::uint8_t> recorded) {
  const auto expected = util::sha384(m.sql);
  if (!std::ranges::equal(recorded, expected))
    return fail(fmt::format("migration {} was previously applied but has been modified", m.version));
  return {};
}

// Runs one migration and records it, committed together; then notes how long it took.
Status apply_one(Connection& c, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  RELAY_TRY(tx, Transaction::begin(c));
  // Another process may have applied it since the record was read; the write lock now excludes that.
  RELAY_TRY(raced, recorded_checksum(c, m.version));
  if (raced) return check_checksum(m, *raced);
  RELAY_CHECK(c.exec(m.sql));
  const auto checksum = util::sha384(m.sql);
  RELAY_TRY(insert, c.prepare("INSERT INTO schema_migrations (version, description, success, checksum, "
                              "execution_time) VALUES (?1, ?2, TRUE, ?3, -1)"));
  RELAY_CHECK(insert.bind_all({m.version, m.description, std::span<const std::uint8_t>(checksum)}));
  RELAY_CHECK(insert.run());
  RELAY_CHECK(tx.commit());
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);

  RELAY_TRY(update, c.prepare("UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2"));
  RELAY_CHECK(update.bind_all({static_cast<std::int64_t>(elapsed.count()), m.version}));
  RELAY_CHECK(update.run());
  return {};
}

}  // namespace

std::span<const Migration> state_migrations() { return kStateMigrations; }

Status apply_migrations(Connection& c, std::span<const Migration> migrations) {
  RELAY_CHECK(c.exec(kCreateRecord));

  RELAY_TRY(partly, first_partly_applied(c));
  if (partly) return fail(fmt::format("migration {} was only partly applied: its record shows no success", *partly));

  RELAY_TRY(recorded, recorded_migrations(c));
  for (const auto& r : recorded) {
    const bool known = std::ranges::any_of(migrations, [&](const Migration& m) { return m.version == r.version; });
    if (!known)
      return fail(fmt::format("migration {} was previously applied but is missing in the resolved migrations", r.version));
  }

  for (const auto& m : migrations) {
    auto it = std::ranges::find(recorded, m.version, &Recorded::version);
    if (it != recorded.end()) {
      RELAY_CHECK(check_checksum(m, it->checksum));
      continue;
    }
    auto applied = apply_one(c, m);
    if (!applied)
      return fail(std::move(applied).error().context(
          fmt::format("Failed to apply migration {} ({})", m.version, m.description)));
  }
  return {};
}

}  // namespace relay::db
