#include "db/connection.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "support/descriptors_taken.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "db/transaction.hpp"

namespace relay::db {
namespace {

using namespace std::chrono_literals;

class ConnectionTest : public ::testing::Test {
 protected:
  Connection open() {
    auto c = Connection::open(dir_.path() / "test.db", 1s);
    EXPECT_TRUE(c) << c.error().report();
    return std::move(*c);
  }
  testing::TempDir dir_;
};

std::int64_t count_rows(Connection& c, std::string_view table) {
  auto stmt = c.prepare(fmt::format("SELECT count(*) FROM {}", table));
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->step().value());
  return stmt->column_int(0).value();
}

TEST_F(ConnectionTest, BindsAndReadsEachType) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (a TEXT, b BLOB, c INTEGER, d TEXT); -- trailing comment\n"));
  auto insert = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert);
  const std::vector<std::uint8_t> bytes{0, 1, 2, 255};
  ASSERT_TRUE(insert->bind_all({"text", std::span<const std::uint8_t>(bytes), std::int64_t{-7}, nullptr}));
  EXPECT_EQ(insert->run().value(), 1);

  auto select = c.prepare("SELECT a, b, c, d FROM t");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->column_text(0).value(), "text");
  EXPECT_EQ(select->column_blob(1).value(), bytes);
  EXPECT_EQ(select->column_int(2).value(), -7);
  EXPECT_TRUE(select->column_is_null(3));
  EXPECT_EQ(select->column_optional_text(3).value(), std::nullopt);
  EXPECT_FALSE(select->step().value());
}

TEST_F(ConnectionTest, ReportsTypeMismatchesAsErrors) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (k BLOB, n); INSERT INTO t VALUES ('text', NULL);"));
  auto select = c.prepare("SELECT k, n FROM t");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->step().value());
  auto blob = select->column_blob(0);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message(), "Column \"k\" holds TEXT, expected BLOB");
  auto text = select->column_text(1);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Column \"n\" holds NULL, expected TEXT");
  EXPECT_FALSE(select->column_int(0));
  EXPECT_FALSE(select->column_text(7));
}

TEST_F(ConnectionTest, ReadsTimesInEveryStoredForm) {
  auto c = open();
  auto select = c.prepare(
      "SELECT '2024-03-04 05:06:07', 1709528767, 2460373.75, '2024-03-04T05:06:07.5+00:00', 'soon', x'00'");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->step().value());
  const auto expected = util::parse_rfc3339("2024-03-04T05:06:07Z").value();
  EXPECT_EQ(select->column_time(0).value(), expected);
  EXPECT_EQ(select->column_time(1).value(), expected);
  EXPECT_EQ(select->column_time(2).value(), util::parse_rfc3339("2024-03-04T06:00:00Z").value());
  EXPECT_EQ(select->column_time(3).value(), expected + 500ms);
  auto bad = select->column_time(4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Column \"'soon'\" holds no valid date-time");
  EXPECT_FALSE(select->column_time(5));
}

TEST_F(ConnectionTest, BindsTimesAsOffsetText) {
  auto c = open();
  auto select = c.prepare("SELECT ?1");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->bind_time(1, util::parse_rfc3339("2024-03-04T05:06:07.25Z").value()));
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->column_text(0).value(), "2024-03-04T05:06:07.250+00:00");
}

TEST_F(ConnectionTest, PrepareTakesExactlyOneStatement) {
  auto c = open();
  EXPECT_TRUE(c.prepare("SELECT 1;  \n"));
  EXPECT_FALSE(c.prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(c.prepare("-- nothing"));
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();
}

TEST_F(ConnectionTest, CachedStatementsComeBackResetAndUnbound) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  constexpr std::string_view kSql = "SELECT x, ?1 FROM t ORDER BY x";
  {
    auto first = c.prepare_cached(kSql);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind(1, std::string_view("bound")));
    ASSERT_TRUE(first->step().value());
    ASSERT_TRUE(first->step().value());  // left on the second row
  }
  for (int use = 0; use < 2; ++use) {
    auto again = c.prepare_cached(kSql);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->step().value());
    EXPECT_EQ(again->column_int(0).value(), 1);  // from the start
    EXPECT_TRUE(again->column_is_null(1));       // no binding left over
  }
}

TEST_F(ConnectionTest, ACachedStatementGivenBackHoldsNoLock) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)"));
  {
    auto reading = c.prepare_cached("SELECT x FROM t");
    ASSERT_TRUE(reading);
    ASSERT_TRUE(reading->step().value());  // a read left mid-way holds a shared lock
    auto writer = Connection::open(dir_.path() / "test.db", 0ms);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(writer->exec("INSERT INTO t VALUES (3)"));
  }
  auto writer = Connection::open(dir_.path() / "test.db", 0ms);
  ASSERT_TRUE(writer);
  auto written = writer->exec("INSERT INTO t VALUES (3)");
  EXPECT_TRUE(written) << written.error().report();
}

TEST_F(ConnectionTest, TheSameCachedTextInUseTwiceGivesTwoStatements) {
  auto c = open();
  constexpr std::string_view kSql = "SELECT ?1";
  auto outer = c.prepare_cached(kSql);
  auto inner = c.prepare_cached(kSql);
  ASSERT_TRUE(outer && inner);
  ASSERT_TRUE(outer->bind(1, std::int64_t{1}));
  ASSERT_TRUE(inner->bind(1, std::int64_t{2}));
  ASSERT_TRUE(outer->step().value());
  ASSERT_TRUE(inner->step().value());
  EXPECT_EQ(outer->column_int(0).value(), 1);
  EXPECT_EQ(inner->column_int(0).value(), 2);
}

TEST_F(ConnectionTest, PrepareCachedRefusesWhatPrepareRefuses) {
  auto c = open();
  for (std::string_view sql : {"SELECT 1; SELECT 2", "-- nothing", "SELEC 1"}) {
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(c.prepare_cached(sql)) << sql;
  }
}

TEST_F(ConnectionTest, ExecStopsAtTheFirstFailure) {
  auto c = open();
  EXPECT_FALSE(c.exec("CREATE TABLE a (x); INSERT INTO missing VALUES (1); CREATE TABLE b (x);"));
  EXPECT_EQ(count_rows(c, "a"), 0);
  EXPECT_FALSE(c.prepare("SELECT * FROM b"));
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (x)"));
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count_rows(c, "t"), 0);
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count_rows(c, "t"), 1);
}

TEST_F(ConnectionTest, DatabaseFileIsPrivate) {
  const auto fresh = dir_.path() / "fresh.db";
  ASSERT_TRUE(Connection::open(fresh, 1s));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A file left readable by others, and its journal, are made private on open.
  const auto loose = dir_.path() / "loose.db";
  {
    auto c = Connection::open(loose, 1s);
    ASSERT_TRUE(c);
  }
  auto journal = loose;
  journal += "-journal";
  { std::ofstream(journal.string()) << ""; }
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);
  ASSERT_TRUE(Connection::open(loose, 1s));
  ASSERT_EQ(::stat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(ConnectionTest, OpenFailsForAFolder) {
  auto c = Connection::open(dir_.path(), 1s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("Cannot open database file \"")) << c.error().report();
  EXPECT_FALSE(Connection::open(dir_.path() / "missing" / "x.db", 1s));
}

// The file of a new connection, and the journal a write opens, cannot be
// opened at the descriptor limit: the error keeps that cause below SQLite's
// words, so a caller can tell it from a fault of the database.
TEST_F(ConnectionTest, ALackOfDescriptorsForTheFileOrItsJournalKeepsItsCause) {
  auto writer = open();
  ASSERT_TRUE(writer.exec("CREATE TABLE t (a INTEGER)"));
  std::optional<Error> opening, writing;
  {
    testing::DescriptorsTaken taken;
    ASSERT_TRUE(taken.at_limit());
    if (auto c = Connection::open_read_only(dir_.path() / "test.db"); !c) opening = c.error();
    if (auto w = writer.exec("INSERT INTO t VALUES (1)"); !w) writing = w.error();
  }
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->os_code(), EMFILE) << opening->report();
  EXPECT_TRUE(opening->message().starts_with("Cannot open database file \"")) << opening->report();
  ASSERT_TRUE(writing);
  EXPECT_EQ(writing->os_code(), EMFILE) << writing->report();

  EXPECT_TRUE(writer.exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(count_rows(writer, "t"), 1);
  auto folder = Connection::open(dir_.path(), 1s);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().os_code(), EMFILE) << folder.error().report();
}

}  // namespace
}  // namespace relay::db
