#pragma once
// Schema migrations: SQL scripts applied once each, in ascending version, and
// recorded with the SHA-384 of their text so a changed script is noticed.

#include <cstdint>
#include <span>
#include <string_view>

#include "db/connection.hpp"
#include "error.hpp"

namespace relay::db {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // covered by the recorded checksum: never edit a released script
};

// The table that records applied migrations.
inline constexpr std::string_view kMigrationTable = "schema_migrations";

// The state database's migrations, in ascending version.
std::span<const Migration> state_migrations();

// Brings the database up to date with `migrations` (ascending versions). Fails
// when the record holds a partly applied migration, a version that is not in
// `migrations`, or a checksum that differs from a script. Each migration and
// its record row are committed together.
Status apply_migrations(Connection& connection, std::span<const Migration> migrations);

}  // namespace relay::db
