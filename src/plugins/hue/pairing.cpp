#include "plugins/hue/pairing.hpp"

#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "db/transaction.hpp"
#include "logging.hpp"
#include "platform/blocking.hpp"
#include "plugins/hue/discovery.hpp"
#include "platform/secret_box.hpp"
#include "util/ip.hpp"
#include "util/quote.hpp"

namespace relay::plugins::hue {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quorvane_relay::plugins::hue::pairing";

constexpr std::string_view kSelect =
    "SELECT id, ip_address, api_key, bridge_id, paired_at, last_connected_at\n"
    "FROM hue_bridge\n"
    "LIMIT 1";
constexpr std::string_view kInsert =
    "INSERT INTO hue_bridge (id, ip_address, api_key, bridge_id, paired_at, last_connected_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kUpdate =
    "UPDATE hue_bridge\n"
    "SET last_connected_at = ?1\n"
    "WHERE id = ?2";
constexpr std::string_view kDelete = "DELETE FROM hue_bridge";

// A row as the database holds it: the address as text, the key as stored.
struct StoredRow {
  std::string id;
  std::string ip_address;
  std::string api_key;
  std::optional<std::string> bridge_id;
  util::UtcTime paired_at;
  std::optional<util::UtcTime> last_connected_at;
};

HueError store_error(Error error) { return HueError(HueError::Store{std::move(error)}); }

// The last protected key opened, beside the stored text and the key file it
// came from: a row read afresh that still holds that very text opens to the
// same key without another file read. Saving stores a new text (a fresh nonce)
// and forgetting removes the row, so a re-pair or an unpair by any process is
// seen by the next read, which reads the row each time.
class OpenedKeys {
 public:
  std::optional<std::string> find(std::string_view stored, const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    if (stored_.empty() || stored_ != stored || file_ != file) return std::nullopt;
    return plain_;
  }

  void keep(std::string_view stored, const std::filesystem::path& file, std::string_view plain) {
    std::lock_guard lock(mutex_);
    wipe();
    stored_ = stored;
    file_ = file;
    plain_ = plain;
  }

 private:
  void wipe() {
    if (!plain_.empty()) sodium_memzero(plain_.data(), plain_.size());
    plain_.clear();
    stored_.clear();
  }

  std::mutex mutex_;
  std::string stored_;
  std::filesystem::path file_;
  std::string plain_;  // a secret: wiped when replaced
};

OpenedKeys& opened_keys() {
  static OpenedKeys keys;
  return keys;
}

}  // namespace

std::filesystem::path HueBridgeStore::key_file() const {
  return pool_.options().path.parent_path() / kKeyProtectionFileName;
}

asio::awaitable<HueResult<std::optional<StoredBridge>>> HueBridgeStore::get_bridge() const {
  // Jobs are named before they are awaited: g++ 12 mishandles temporaries inside co_await.
  auto read = [](db::Connection& c) -> Result<std::optional<StoredRow>> {
    RELAY_TRY(stmt, c.prepare_cached(kSelect));
    RELAY_TRY(found, stmt.step());
    if (!found) return std::optional<StoredRow>{};
    StoredRow r;
    RELAY_TRY(id, stmt.column_text(0));
    RELAY_TRY(ip, stmt.column_text(1));
    RELAY_TRY(key, stmt.column_text(2));
    RELAY_TRY(bridge_id, stmt.column_optional_text(3));
    RELAY_TRY(paired_at, stmt.column_time(4));
    RELAY_TRY(last, stmt.column_optional_time(5));
    return StoredRow{std::move(id), std::move(ip), std::move(key), std::move(bridge_id), paired_at, last};
  };
  // A read: on the calling thread's read connection when one is free.
  auto row = co_await pool_.read(std::move(read));
  if (!row) co_return std::unexpected(store_error(std::move(row.error())));
  if (!*row) co_return std::optional<StoredBridge>{};
  StoredRow& r = **row;

  auto address = util::parse_ip_literal(r.ip_address);
  if (!address) co_return std::unexpected(HueError(HueError::StoredAddress{std::move(address.error())}));

  std::string key = std::move(r.api_key);
  if (platform::is_protected_secret(key)) {
    const std::filesystem::path file = key_file();
    if (auto known = opened_keys().find(key, file)) {
      key = std::move(*known);
    } else {
      // File work runs on the blocking pool. (Named: g++ 12 mishandles temporaries inside co_await.)
      auto open = [stored = key, file] { return platform::unprotect_secret(stored, file); };
      auto plain = std::move(*co_await platform::run_blocking(std::move(open)));
      if (!plain) co_return std::unexpected(store_error(std::move(plain.error()).context("Failed to open the stored application key")));
      opened_keys().keep(key, file, *plain);
      key = std::move(*plain);
    }
  }
  co_return StoredBridge{std::move(r.id), *address, std::move(key), std::move(r.bridge_id), r.paired_at,
                         r.last_connected_at};
}

asio::awaitable<HueResult<void>> HueBridgeStore::save(StoredBridge bridge) const {
  auto seal = [plain = std::move(bridge.api_key), file = key_file()] { return platform::protect_secret(plain, file); };
  auto sealed = std::move(*co_await platform::run_blocking(std::move(seal)));
  if (!sealed) co_return std::unexpected(store_error(std::move(sealed.error()).context("Failed to protect the application key")));
  StoredRow row{std::move(bridge.id), util::ip_text(bridge.ip_address), std::move(*sealed), std::move(bridge.bridge_id),
                bridge.paired_at, bridge.last_connected_at};
  auto write = [row = std::move(row)](db::Connection& c) -> Result<bool> {
    // One transaction: a failing insert leaves the earlier row, and racing saves leave one row.
    RELAY_TRY(tx, db::Transaction::begin(c));
    {
      RELAY_TRY(del, c.prepare_cached(kDelete));
      RELAY_CHECK(del.run());
    }
    {
      RELAY_TRY(ins, c.prepare_cached(kInsert));
      RELAY_CHECK(ins.bind(1, std::string_view(row.id)));
      RELAY_CHECK(ins.bind(2, std::string_view(row.ip_address)));
      RELAY_CHECK(ins.bind(3, std::string_view(row.api_key)));
      RELAY_CHECK(row.bridge_id ? ins.bind(4, std::string_view(*row.bridge_id)) : ins.bind(4, nullptr));
      RELAY_CHECK(ins.bind_time(5, row.paired_at));
      RELAY_CHECK(row.last_connected_at ? ins.bind_time(6, *row.last_connected_at) : ins.bind(6, nullptr));
      RELAY_CHECK(ins.run());
    }
    RELAY_CHECK(tx.commit());
    return true;
  };
  auto saved = co_await pool_.run(std::move(write));
  if (!saved) co_return std::unexpected(store_error(std::move(saved.error())));
  co_return HueResult<void>{};
}

asio::awaitable<HueResult<void>> HueBridgeStore::touch(std::string id) const {
  auto now = util::utc_now();
  auto update = [id = std::move(id), now](db::Connection& c) -> Result<bool> {
    RELAY_TRY(stmt, c.prepare_cached(kUpdate));
    RELAY_CHECK(stmt.bind_time(1, now));
    RELAY_CHECK(stmt.bind(2, std::string_view(id)));
    RELAY_CHECK(stmt.run());
    return true;
  };
  auto done = co_await pool_.run(std::move(update));
  if (!done) co_return std::unexpected(store_error(std::move(done.error())));
  co_return HueResult<void>{};
}

asio::awaitable<HueResult<void>> HueBridgeStore::forget() const {
  auto remove = [](db::Connection& c) -> Result<bool> {
    RELAY_TRY(stmt, c.prepare_cached(kDelete));
    RELAY_CHECK(stmt.run());
    return true;
  };
  auto done = co_await pool_.run(std::move(remove));
  if (!done) co_return std::unexpected(store_error(std::move(done.error())));
  co_return HueResult<void>{};
}

asio::awaitable<std::expected<StoredBridge, PairError>> HueBridgeStore::pair(std::optional<asio::ip::address> ip,
                                                                            std::chrono::milliseconds discovery_timeout) const {
  DiscoveredBridge bridge;
  if (ip) {
    bridge.ip = *ip;
  } else {
    const BridgeDiscovery discovery(discovery_timeout);
    auto found = co_await discovery.discover();
    if (!found) co_return std::unexpected(PairError(PairError::Discovery{std::move(found.error())}));
    if (found->empty()) co_return std::unexpected(PairError(PairError::NoBridgeFound{}));
    bridge = std::move(found->front());
  }
  RELAY_INFO(kTarget, fmt::format("Using Hue Bridge at: {}", util::ip_text(bridge.ip)));

  auto key = co_await bridge.pair();
  if (!key) co_return std::unexpected(key.error().to_pair_error());
  auto fetched = co_await bridge.fetch_bridge_id(key->username);
  StoredBridge record = bridge.new_record(std::move(key->username), fetched);

  auto saved = co_await save(record);
  if (!saved) co_return std::unexpected(PairError(PairError::Store{std::move(saved.error())}));
  const std::string logged_id = record.bridge_id ? "Some(" + util::debug_quoted(std::string_view(*record.bridge_id)) + ")" : "None";
  RELAY_INFO(kTarget, "Successfully paired with Hue Bridge", log::field("bridge_id", logged_id));
  co_return record;
}

json::Value CreateUserRequest::to_json() const {
  json::Value body = json::Value::object();
  body["devicetype"] = devicetype;
  return body;
}

std::string PairingError::message() const {
  if (is<ButtonNotPressed>()) return "Button not pressed on bridge";
  if (const auto* e = std::get_if<BridgeError>(&kind_)) return fmt::format("Bridge error: {}", e->text);
  return fmt::format("Request failed: {}", std::get<RequestFailed>(kind_).error.message);
}

std::string PairingError::debug() const {
  if (is<ButtonNotPressed>()) return "ButtonNotPressed";
  if (const auto* e = std::get_if<BridgeError>(&kind_)) return "BridgeError(" + util::debug_quoted(std::string_view(e->text)) + ")";
  return "RequestFailed(" + std::get<RequestFailed>(kind_).error.debug() + ")";
}

std::optional<std::string> PairingError::cause() const {
  if (const auto* e = std::get_if<RequestFailed>(&kind_)) return e->error.message;
  return std::nullopt;
}

PairError PairingError::to_pair_error() const {
  if (is<ButtonNotPressed>()) return PairError::ButtonNotPressed{};
  if (const auto* e = std::get_if<BridgeError>(&kind_)) return PairError::BridgeError{e->text};
  return PairError::RequestFailed{std::get<RequestFailed>(kind_).error.message};
}

}  // namespace relay::plugins::hue
