#pragma once
// The key-binding store: which Ed25519 public key signs for which API key.
//
// Only the SHA-256 of an API key is stored. The store also owns the state
// database's schema: opening it applies the migrations. Copies share one
// connection pool, which closes when the last copy is gone.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/keys.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "util/time.hpp"

namespace relay::auth {

struct AuthorizedKeyBinding {
  std::string id;            // 21 random identifier symbols
  std::string name;          // trimmed, never empty
  std::string api_key_hash;  // hash_api_key of the API key
  PublicKey public_key;
  util::UtcTime created_at;
  std::optional<util::UtcTime> revoked_at;  // absent while the binding is active

  bool operator==(const AuthorizedKeyBinding&) const = default;
};

// The active binding of an API key, as the signed-request check uses it.
struct ActiveBinding {
  std::string id;
  PublicKey public_key;
};

// A binding made by create_key_binding, with the API key that exists in plain only here.
struct CreatedKeyBinding {
  AuthorizedKeyBinding binding;
  std::string api_key;
};

class KeyStore {
 public:
  // Creates the file's folder when missing (its error unchanged), opens the
  // database ("Failed to connect to SQLite database") and applies the
  // migrations ("Failed to run database migrations"). The store then follows
  // the path: when the file there is removed or replaced, it moves within
  // about a second to the file now at the path (one made and migrated afresh
  // when none is there), as `db::Pool` describes.
  static boost::asio::awaitable<Result<KeyStore>> open(std::filesystem::path path);

  // Every binding, revoked ones too, newest first ("Failed to list key bindings").
  boost::asio::awaitable<Result<std::vector<AuthorizedKeyBinding>>> list_key_bindings() const;

  // Binds a new API key to the base64 public key; answers the binding and the key.
  boost::asio::awaitable<Result<CreatedKeyBinding>> create_key_binding(std::string name,
                                                                       std::string public_key) const;

  // Binds the given API key (used as passed, not trimmed) to the base64 public
  // key, replacing an active binding of the same key.
  boost::asio::awaitable<Result<AuthorizedKeyBinding>> import_key_binding(std::string name, std::string api_key,
                                                                          std::string public_key) const;

  // Revokes the active binding with this id: true when there was one
  // ("Failed to revoke key binding").
  boost::asio::awaitable<Result<bool>> revoke_key_binding(std::string id) const;

  // The active binding for the API key, its id and checked public key, or
  // none ("Failed to fetch key binding"). Reads the row anew on every call.
  boost::asio::awaitable<Result<std::optional<ActiveBinding>>> find_active_binding(std::string api_key) const;

  // The public key of the active binding for the API key, or none ("Failed to fetch key binding").
  boost::asio::awaitable<Result<std::optional<PublicKey>>> find_active_public_key(std::string api_key) const;

  // True while the binding with this id exists and is not revoked ("Failed to check key binding").
  // Reads the row anew on every call, as `find_active_binding` does.
  boost::asio::awaitable<Result<bool>> is_binding_active(std::string id) const;

  // The state database's pool, for other tables of the same database.
  const db::Pool& pool() const { return pool_; }

 private:
  explicit KeyStore(db::Pool pool) : pool_(std::move(pool)) {}

  db::Pool pool_;
};

}  // namespace relay::auth
