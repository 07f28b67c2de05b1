#include "auth/key_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/transaction.hpp"
#include "platform/files.hpp"
#include "util/quote.hpp"
#include "util/random.hpp"

namespace relay::auth {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBindingIdLength = 21;

Status revoke_active(db::Connection& c, const std::string& api_key_hash) {
  RELAY_TRY(stmt, c.prepare_cached("UPDATE authorized_key_bindings SET revoked_at = COALESCE(revoked_at, ?1) "
                                   "WHERE api_key_hash = ?2 AND revoked_at IS NULL"));
  RELAY_CHECK(stmt.bind_time(1, util::utc_now()));
  RELAY_CHECK(stmt.bind(2, std::string_view(api_key_hash)));
  RELAY_CHECK(stmt.run());
  return {};
}

Status insert_binding(db::Connection& c, const AuthorizedKeyBinding& b) {
  RELAY_TRY(stmt, c.prepare_cached("INSERT INTO authorized_key_bindings (id, name, api_key_hash, public_key, "
                                   "created_at, revoked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  RELAY_CHECK(stmt.bind_all({b.id, b.name, b.api_key_hash, std::span<const std::uint8_t>(b.public_key.bytes())}));
  RELAY_CHECK(stmt.bind_time(5, b.created_at));
  RELAY_CHECK(stmt.bind(6, nullptr));
  RELAY_CHECK(stmt.run());
  return {};
}

// Revokes the key's active binding and inserts its successor in one
// transaction, so a failed insert never leaves the key without a binding.
Result<AuthorizedKeyBinding> store_binding(db::Connection& c, std::string name, std::string api_key_hash,
                                           PublicKey public_key) {
  constexpr const char* kRevokeFailed = "Failed to revoke existing active key binding";
  constexpr const char* kStoreFailed = "Failed to store authorized key binding";
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(std::move(tx).error().context(kRevokeFailed));
  RELAY_CHECK(with_context(revoke_active(c, api_key_hash), kRevokeFailed));

  AuthorizedKeyBinding binding{
      .id = util::random_id(kBindingIdLength),
      .name = std::move(name),
      .api_key_hash = std::move(api_key_hash),
      .public_key = public_key,
      .created_at = util::utc_now(),
      .revoked_at = std::nullopt,
  };
  RELAY_CHECK(with_context(insert_binding(c, binding), kStoreFailed));
  RELAY_CHECK(with_context(tx->commit(), kStoreFailed));
  return binding;
}

struct StoredRow {
  std::string id;
  std::string name;
  std::string api_key_hash;
  std::vector<std::uint8_t> public_key;
  util::UtcTime created_at;
  std::optional<util::UtcTime> revoked_at;
};

Result<std::vector<StoredRow>> read_rows(db::Connection& c) {
  RELAY_TRY(stmt, c.prepare_cached("SELECT id, name, api_key_hash, public_key, created_at, revoked_at "
                                   "FROM authorized_key_bindings ORDER BY created_at DESC"));
  std::vector<StoredRow> rows;
  for (;;) {
    RELAY_TRY(more, stmt.step());
    if (!more) break;
    RELAY_TRY(id, stmt.column_text(0));
    RELAY_TRY(name, stmt.column_text(1));
    RELAY_TRY(hash, stmt.column_text(2));
    RELAY_TRY(key, stmt.column_blob(3));
    RELAY_TRY(created, stmt.column_time(4));
    RELAY_TRY(revoked, stmt.column_optional_time(5));
    rows.push_back({std::move(id), std::move(name), std::move(hash), std::move(key), created, revoked});
  }
  return rows;
}

Result<std::vector<AuthorizedKeyBinding>> list_bindings(db::Connection& c) {
  RELAY_TRY(rows, with_context(read_rows(c), "Failed to list key bindings"));
  std::vector<AuthorizedKeyBinding> bindings;
  bindings.reserve(rows.size());
  for (auto& row : rows) {
    RELAY_TRY(key, bytes_to_public_key(row.public_key));
    bindings.push_back({std::move(row.id), std::move(row.name), std::move(row.api_key_hash), key, row.created_at,
                        row.revoked_at});
  }
  return bindings;
}

// An active binding's id and stored public key, as the row holds them.
struct ActiveRow {
  std::string id;
  std::vector<std::uint8_t> public_key;
};

Result<std::optional<ActiveRow>> read_active_binding(db::Connection& c, const std::string& hash) {
  RELAY_TRY(stmt, c.prepare_cached("SELECT id, public_key FROM authorized_key_bindings WHERE api_key_hash = ?1 "
                                   "AND revoked_at IS NULL ORDER BY created_at DESC LIMIT 1"));
  RELAY_CHECK(stmt.bind(1, std::string_view(hash)));
  RELAY_TRY(row, stmt.step());
  if (!row) return std::optional<ActiveRow>{};
  RELAY_TRY(id, stmt.column_text(0));
  RELAY_TRY(bytes, stmt.column_blob(1));
  return std::optional<ActiveRow>(ActiveRow{std::move(id), std::move(bytes)});
}

// The public key in a looked-up row, checked as every stored key is. The
// check (membership of the prime-order subgroup) costs about as much as
// verifying a signature, and every signed request makes one lookup; its answer
// for given bytes never changes, so each thread remembers the keys it has
// passed recently. Only that answer is kept, never a binding: every lookup
// still reads the database.
Result<PublicKey> checked_public_key(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kRemembered = 64;
  thread_local std::array<std::optional<PublicKey>, kRemembered> passed;
  if (bytes.size() != std::tuple_size_v<PublicKey::Bytes>) return bytes_to_public_key(bytes);
  auto& entry = passed[bytes[0] % kRemembered];
  if (entry && std::ranges::equal(entry->bytes(), bytes)) return *entry;
  RELAY_TRY(key, bytes_to_public_key(bytes));
  entry = key;
  return key;
}

Result<bool> read_is_active(db::Connection& c, const std::string& id) {
  RELAY_TRY(stmt, c.prepare_cached("SELECT 1 FROM authorized_key_bindings WHERE id = ?1 AND revoked_at IS NULL"));
  RELAY_CHECK(stmt.bind(1, std::string_view(id)));
  return stmt.step();
}

Result<bool> revoke_by_id(db::Connection& c, const std::string& id) {
  RELAY_TRY(stmt, c.prepare_cached("UPDATE authorized_key_bindings SET revoked_at = ?1 "
                                   "WHERE id = ?2 AND revoked_at IS NULL"));
  RELAY_CHECK(stmt.bind_time(1, util::utc_now()));
  RELAY_CHECK(stmt.bind(2, std::string_view(id)));
  RELAY_TRY(changed, stmt.run());
  return changed > 0;
}

// The folder (private, as the program makes its folders), the file (0600,
// made by the connection) and the schema, each failure with its own message.
// Applying the migrations to a database that has them all only reads the record.
Result<db::Connection> open_state_file(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  if (path.has_parent_path()) RELAY_CHECK(platform::create_private_dirs(path.parent_path()));
  RELAY_TRY(connection,
            with_context(db::Connection::open(path, busy_timeout), "Failed to connect to SQLite database"));
  RELAY_CHECK(with_context(db::apply_migrations(connection, db::state_migrations()),
                           "Failed to run database migrations"));
  return connection;
}

}  // namespace

asio::awaitable<Result<KeyStore>> KeyStore::open(std::filesystem::path path) {
  db::PoolOptions options;
  options.path = std::move(path);
  // Every read-write connection of the pool opens through this, the first
  // one here and any opened after the file was removed or replaced, so a
  // file put anew at the path is made and migrated as the first one was.
  options.connect = [](const db::PoolOptions& o) { return open_state_file(o.path, o.busy_timeout); };
  auto pool = co_await db::Pool::open(std::move(options));
  // On failure the pool goes with this frame.
  if (!pool) co_return fail(std::move(pool).error());
  co_return KeyStore(std::move(*pool));
}

asio::awaitable<Result<std::vector<AuthorizedKeyBinding>>> KeyStore::list_key_bindings() const {
  const db::Pool pool = pool_;
  auto list = [](db::Connection& c) { return list_bindings(c); };
  auto bindings = co_await pool.run(list);
  co_return bindings;
}

asio::awaitable<Result<CreatedKeyBinding>> KeyStore::create_key_binding(std::string name,
                                                                       std::string public_key) const {
  const db::Pool pool = pool_;
  const std::string_view trimmed = util::trim_unicode_space(name);
  if (trimmed.empty()) co_return fail("name is required");
  auto key = decode_public_key(public_key);
  if (!key) co_return fail(std::move(key).error());
  std::string api_key = generate_api_key();
  auto job = [name = std::string(trimmed), hash = hash_api_key(api_key), key = *key](db::Connection& c) mutable {
    return store_binding(c, std::move(name), std::move(hash), key);
  };
  auto binding = co_await pool.run(std::move(job));
  if (!binding) co_return fail(std::move(binding).error());
  co_return CreatedKeyBinding{std::move(*binding), std::move(api_key)};
}

asio::awaitable<Result<AuthorizedKeyBinding>> KeyStore::import_key_binding(std::string name, std::string api_key,
                                                                          std::string public_key) const {
  const db::Pool pool = pool_;
  const std::string_view trimmed = util::trim_unicode_space(name);
  if (trimmed.empty()) co_return fail("name is required");
  if (util::trim_unicode_space(api_key).empty()) co_return fail("api key is required");
  auto key = decode_public_key(public_key);
  if (!key) co_return fail(std::move(key).error());
  auto job = [name = std::string(trimmed), hash = hash_api_key(api_key), key = *key](db::Connection& c) mutable {
    return store_binding(c, std::move(name), std::move(hash), key);
  };
  auto binding = co_await pool.run(std::move(job));
  co_return binding;
}

asio::awaitable<Result<bool>> KeyStore::revoke_key_binding(std::string id) const {
  const db::Pool pool = pool_;
  auto job = [id = std::move(id)](db::Connection& c) {
    return with_context(revoke_by_id(c, id), "Failed to revoke key binding");
  };
  auto revoked = co_await pool.run(std::move(job));
  co_return revoked;
}

asio::awaitable<Result<std::optional<ActiveBinding>>> KeyStore::find_active_binding(std::string api_key) const {
  const db::Pool pool = pool_;
  auto job = [hash = hash_api_key(api_key)](db::Connection& c) {
    return with_context(read_active_binding(c, hash), "Failed to fetch key binding");
  };
  // Every signed request makes this lookup: it runs on the caller's thread
  // unless the database is busy, and reads the row anew each time, so a
  // binding revoked by another process is refused at the next request.
  auto row = co_await pool.read(std::move(job));
  if (!row) co_return fail(std::move(row).error());
  if (!*row) co_return std::optional<ActiveBinding>{};
  auto key = checked_public_key((*row)->public_key);
  if (!key) co_return fail(std::move(key).error());
  co_return std::optional<ActiveBinding>(ActiveBinding{std::move((*row)->id), *key});
}

asio::awaitable<Result<std::optional<PublicKey>>> KeyStore::find_active_public_key(std::string api_key) const {
  auto binding = co_await find_active_binding(std::move(api_key));
  if (!binding) co_return fail(std::move(binding).error());
  if (!*binding) co_return std::optional<PublicKey>{};
  co_return std::optional<PublicKey>((*binding)->public_key);
}

asio::awaitable<Result<bool>> KeyStore::is_binding_active(std::string id) const {
  const db::Pool pool = pool_;
  auto job = [id = std::move(id)](db::Connection& c) {
    return with_context(read_is_active(c, id), "Failed to check key binding");
  };
  // A short read on the caller's thread, like the lookup of every signed request.
  auto active = co_await pool.read(std::move(job));
  co_return active;
}

}  // namespace relay::auth
