#pragma once
// One SQLite connection and its prepared statements.
//
// A Connection is not thread-safe: the pool keeps each one on a thread of its
// own. Statements, cached ones too, must not outlive the connection that
// prepared them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "util/time.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace relay::db {

namespace detail {
struct StatementCache;
struct CachedEntry;
}  // namespace detail

// A value bound to a statement parameter.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string_view, std::span<const std::uint8_t>>;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // A cached statement is reset, its bindings cleared, and given back to its
  // connection's cache; any other is finalized.
  ~Statement();

  // Binds ?1, ?2, ... in order (text and blobs are copied).
  Status bind_all(std::initializer_list<Param> params);
  // Binds one parameter (1-based).
  Status bind(int index, const Param& value);
  // Binds a time as the database writes times: RFC 3339 text with "+00:00".
  Status bind_time(int index, util::UtcTime time);

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end and answers the number of rows the statement changed.
  Result<std::int64_t> run();
  // Resets the statement so it can run again (bindings stay).
  void reset();

  // Column readers (0-based); a value of another storage class, NULL included, is an error.
  Result<std::string> column_text(int index) const;
  Result<std::vector<std::uint8_t>> column_blob(int index) const;
  Result<std::int64_t> column_int(int index) const;
  // A time from TEXT (the SQLite date-time forms), INTEGER (Unix seconds) or REAL (Julian day).
  Result<util::UtcTime> column_time(int index) const;
  // The same readers for columns that may hold NULL.
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::optional<util::UtcTime>> column_optional_time(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, detail::CachedEntry* entry = nullptr)
      : stmt_(stmt), db_(db), entry_(entry) {}
  void dispose() noexcept;
  Status expect_type(int index, int type, std::string_view type_name) const;
  Error column_error(int index, std::string message) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  detail::CachedEntry* entry_ = nullptr;  // the cache slot lent out, or null when not cached
};

// Which file a path names: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file `path` names now, or none when it names nothing (or cannot be
// looked at). Where the system has no inodes, every file is the same one.
std::optional<FileIdentity> identify_file(const std::filesystem::path& path);

class Connection {
 public:
  // Opens the file for reading and writing, creating it when missing. On
  // POSIX the file (and any journal beside it) is made mode 0600 first, since
  // the database holds secrets. Each statement waits up to `busy_timeout` for
  // a lock another connection holds.
  static Result<Connection> open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
  // Opens an existing file for reading only. A statement never waits for a
  // lock: it fails at once with "database is locked".
  static Result<Connection> open_read_only(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares one statement (text after the first statement is an error).
  Result<Statement> prepare(std::string_view sql);
  // As prepare, but keeps the compiled statement for the next call with the
  // same text: answers it reset and with no bindings; it goes back to the
  // cache, reset again (ending any read it holds), when the Statement is
  // dropped. Text already lent out, or past the cache's bound, is prepared anew.
  Result<Statement> prepare_cached(std::string_view sql);
  // Runs every statement of a script in order, stopping at the first failure.
  Status exec(std::string_view script);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether the connection still answers a trivial query.
  Status ping();
  // True when the file this connection has open is no longer the one at its
  // path (removed, or another file put in its place). One stat of the path.
  bool file_has_moved() const;

 private:
  explicit Connection(sqlite3* db);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::StatementCache> cache_;  // on the heap: lent statements point into it
};

}  // namespace relay::db
