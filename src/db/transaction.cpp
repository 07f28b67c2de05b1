#include "db/transaction.hpp"

#include <utility>

namespace relay::db {

Result<Transaction> Transaction::begin(Connection& connection) {
  RELAY_CHECK(connection.exec("BEGIN IMMEDIATE"));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // ROLLBACK fails only when SQLite has already ended the transaction (some errors roll back by themselves).
  if (connection_ != nullptr) (void)connection_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  auto committed = connection->exec("COMMIT");
  // A COMMIT that fails (e.g. SQLITE_BUSY) leaves the transaction open.
  if (!committed) (void)connection->exec("ROLLBACK");
  return committed;
}

}  // namespace relay::db
