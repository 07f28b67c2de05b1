#pragma once
// A transaction on one connection: rolled back unless committed.

#include "db/connection.hpp"
#include "error.hpp"

namespace relay::db {

class Transaction {
 public:
  // BEGIN IMMEDIATE: takes the write lock at once (waiting up to the busy
  // timeout), so a transaction that writes cannot fail later on upgrading a
  // read lock.
  static Result<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // Commits; after a failed commit the transaction is rolled back.
  Status commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;  // null once committed or rolled back
};

}  // namespace relay::db
