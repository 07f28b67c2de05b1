#include "db/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace relay::db {

namespace detail {

struct CachedEntry {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;  // a Statement holds it now
};

struct StatementCache {
  std::vector<std::unique_ptr<CachedEntry>> entries;  // boxed: lent statements point at their entry
};

}  // namespace detail

namespace {

// The key store needs a handful; the bound only keeps generated SQL from growing the cache.
constexpr std::size_t kMaxCachedStatements = 32;

// The system's error behind a failure to open or use a file when it was a
// lack of descriptors or memory, else 0.
int shortage_code(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_NOMEM) return ENOMEM;
#ifndef _WIN32  // elsewhere SQLite reports the system's own codes, not errno values
  if (db != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    const int sys = sqlite3_system_errno(db);
    if (shortage_of(sys)) return sys;
  }
#endif
  return 0;
}

// SQLite's words; below them, as the cause, a lack of descriptors or memory
// the system reported, so callers can tell it from a fault of the database.
Error sqlite_error(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string text = fmt::format("{} (SQLite error {})", message, rc);
  if (const int sys = shortage_code(db, rc)) return Error::from_errno(sys).context(std::move(text));
  return Error(std::move(text));
}

// A path in error messages: quoted, with backslashes and quotes escaped.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

#ifndef _WIN32
// Group and other may not read the database: it holds secrets. SQLite gives
// its journals the mode of the database file, so a 0600 file keeps them
// private too; journals left from before are fixed here as well.
Status make_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::last_os_error().context("Cannot open database file " + quoted(path)));
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0))
    result = fail(Error::last_os_error().context("Cannot restrict the permissions of " + quoted(path)));
  ::close(fd);
  RELAY_CHECK(result);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path side = path;
    side += suffix;
    struct stat side_st {};
    if (::stat(side.c_str(), &side_st) != 0) continue;  // absent
    if ((side_st.st_mode & 077) != 0 && ::chmod(side.c_str(), 0600) != 0)
      return fail(Error::last_os_error().context("Cannot restrict the permissions of " + quoted(side)));
  }
  return {};
}
#endif

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    dispose();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

Statement::~Statement() { dispose(); }

void Statement::dispose() noexcept {
  if (stmt_ == nullptr) return;
  if (entry_ != nullptr) {
    // A statement left mid-way would keep its read transaction, and with it a lock, open.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    entry_->lent = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  entry_ = nullptr;
}

Status Statement::bind(int index, const Param& value) {
  const int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // A zero-length blob still binds as a blob, not as NULL.
          static const std::uint8_t empty = 0;
          return sqlite3_bind_blob64(stmt_, index, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT);
        }
      },
      value);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc).context(fmt::format("Cannot bind parameter ?{}", index)));
  return {};
}

Status Statement::bind_all(std::initializer_list<Param> params) {
  int index = 1;
  for (const auto& p : params) RELAY_CHECK(bind(index++, p));
  return {};
}

Status Statement::bind_time(int index, util::UtcTime time) {
  const std::string text = util::format_rfc3339(time, util::TimeStyle::offset_auto);
  return bind(index, std::string_view(text));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, rc));
}

Result<std::int64_t> Statement::run() {
  for (;;) {
    RELAY_TRY(row, step());
    if (!row) break;
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

Error Statement::column_error(int index, std::string message) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return Error(fmt::format("Column \"{}\" {}", name != nullptr ? name : "?", message));
}

Status Statement::expect_type(int index, int type, std::string_view expected) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_))
    return fail(fmt::format("Column index {} is out of range", index));
  const int actual = sqlite3_column_type(stmt_, index);
  if (actual == type) return {};
  return fail(column_error(index, fmt::format("holds {}, expected {}", type_name(actual), expected)));
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

Result<std::string> Statement::column_text(int index) const {
  RELAY_CHECK(expect_type(index, SQLITE_TEXT, "TEXT"));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  RELAY_CHECK(expect_type(index, SQLITE_BLOB, "BLOB"));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

Result<std::int64_t> Statement::column_int(int index) const {
  RELAY_CHECK(expect_type(index, SQLITE_INTEGER, "INTEGER"));
  return sqlite3_column_int64(stmt_, index);
}

Result<util::UtcTime> Statement::column_time(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_))
    return fail(fmt::format("Column index {} is out of range", index));
  Result<util::UtcTime> time = fail("");
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_TEXT: {
      RELAY_TRY(text, column_text(index));
      time = util::parse_sqlite_datetime(text);
      break;
    }
    case SQLITE_INTEGER:
      time = util::from_unix_seconds(sqlite3_column_int64(stmt_, index));
      break;
    case SQLITE_FLOAT:
      time = util::from_julian_day(sqlite3_column_double(stmt_, index));
      break;
    default:
      return fail(column_error(
          index, fmt::format("holds {}, expected a date-time", type_name(sqlite3_column_type(stmt_, index)))));
  }
  if (!time) return fail(std::move(time).error().context(column_error(index, "holds no valid date-time").message()));
  return time;
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::optional<std::string>{};
  RELAY_TRY(text, column_text(index));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<util::UtcTime>> Statement::column_optional_time(int index) const {
  if (column_is_null(index)) return std::optional<util::UtcTime>{};
  RELAY_TRY(time, column_time(index));
  return std::optional<util::UtcTime>(time);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
#ifndef _WIN32
  RELAY_CHECK(make_private(path));
#endif
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.string().c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_EXRESCODE,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_close(db);  // a handle is allocated even when opening fails
    return fail(std::move(error).context("Cannot open database file " + quoted(path)));
  }
  Connection connection(db);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  return connection;
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.string().c_str(), &db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_close(db);
    return fail(std::move(error).context("Cannot open database file " + quoted(path)));
  }
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<detail::StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (cache_) {
    for (const auto& entry : cache_->entries) {
      if (!entry->lent) sqlite3_finalize(entry->stmt);
    }
    cache_.reset();
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  Statement statement(stmt, db_);
  if (stmt == nullptr) return fail("The SQL text holds no statement");
  for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
      return fail("The SQL text holds more than one statement");
  }
  return statement;
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) return prepare(sql);
  auto& entries = cache_->entries;
  auto it = std::ranges::find_if(entries, [sql](const auto& e) { return e->sql == sql; });
  if (it != entries.end()) {
    if ((*it)->lent) return prepare(sql);  // in use further up the stack
    (*it)->lent = true;
    return Statement((*it)->stmt, db_, it->get());
  }
  RELAY_TRY(statement, prepare(sql));
  if (entries.size() >= kMaxCachedStatements) return statement;
  auto entry = std::make_unique<detail::CachedEntry>(std::string(sql), statement.stmt_, true);
  statement.entry_ = entry.get();
  entries.push_back(std::move(entry));
  return statement;
}

Status Connection::exec(std::string_view script) {
  const char* p = script.data();
  const char* const end = script.data() + script.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    if (stmt == nullptr) break;  // only white space and comments are left
    Statement statement(stmt, db_);
    RELAY_CHECK(statement.run());
    p = tail;
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Status Connection::ping() {
  RELAY_TRY(statement, prepare_cached("SELECT 1"));
  RELAY_CHECK(statement.run());
  return {};
}

std::optional<FileIdentity> identify_file(const std::filesystem::path& path) {
#ifndef _WIN32
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#else
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return FileIdentity{};
#endif
}

bool Connection::file_has_moved() const {
  if (db_ == nullptr) return false;  // nothing open: the connection's test tells
  int moved = 0;
  // SQLite compares the path's inode with the one it opened; a path that no
  // longer names anything counts as moved. A VFS that cannot tell says so
  // with an error, and then nothing has moved.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

}  // namespace relay::db
