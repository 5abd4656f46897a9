// The SQL layer on real SQLite files: nested transactions, the vanished-file rule, cell typing,
// bound parameters, the busy handler and its shutdown flag, locale-free number texts.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "code/KelvaraErrors.h"
#include "server/KelvaraSQL.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

// Each test gets a new database file in its own temporary folder, with a table whose columns cover
// integer, text, real and blob.
class SQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dir_ / "test.db3").string();
    db_.SetFileName(file_);
    db_.Open();
    db_.ExecSQL("create table t (id integer primary key,name text,size integer,r real,b blob)");
  }
  // The connection is a parameter so a test can count through a second connection and see only
  // what has been committed.
  int64_t CountRows(TKelvaraSQLDatabase& db) {
    auto r = db.Query("select count(*) from t");
    return r.FieldAsInteger(0);
  }
  // Members are destroyed in reverse order, so db_ closes its file before the temporary-folder
  // object is destroyed.
  test::TempDir dir_;
  std::string file_;
  TKelvaraSQLDatabase db_;
};

TEST_F(SQLTest, NestedTransactionCommitsOnlyAtTheOuterLevel) {
  TKelvaraSQLDatabase other(file_);
  other.Open();
  db_.BeginTransaction();
  db_.BeginTransaction();
  db_.ExecSQL("insert into t (name) values (?)", {"a"});
  db_.Commit();
  EXPECT_EQ(db_.TransactionDepth(), 1);
  // The second connection sees the row only after the outer Commit, which shows that an inner
  // Commit only lowers the depth.
  EXPECT_EQ(CountRows(other), 0) << "inner commit must not make the row visible";
  db_.Commit();
  EXPECT_EQ(db_.TransactionDepth(), 0);
  EXPECT_EQ(CountRows(other), 1);
  // Commit and Rollback at depth 0 do nothing.
  EXPECT_NO_THROW(db_.Commit());
  EXPECT_NO_THROW(db_.Rollback());
}

TEST_F(SQLTest, InnerRollbackMakesTheOuterCommitFailInsteadOfPretendingSuccess) {
  db_.BeginTransaction();
  db_.ExecSQL("insert into t (name) values ('kept?')");
  db_.BeginTransaction();
  db_.Rollback();
  // After an inner Rollback the outer Commit throws, resets the depth to 0 and drops the row
  // inserted at depth 1.
  EXPECT_THROW(db_.Commit(), ESQLiteException);
  EXPECT_EQ(db_.TransactionDepth(), 0);
  EXPECT_EQ(CountRows(db_), 0);
  // The connection is usable for a fresh transaction afterwards.
  db_.BeginTransaction();
  db_.ExecSQL("insert into t (name) values ('x')");
  db_.Commit();
  EXPECT_EQ(CountRows(db_), 1);
}

TEST_F(SQLTest, OuterRollbackUndoesEverything) {
  db_.BeginTransaction();
  db_.BeginTransaction();
  db_.ExecSQL("insert into t (name) values ('x')");
  db_.Commit();
  // The inner Commit kept nothing by itself, so the outer Rollback also undoes the insert made at
  // depth 2.
  db_.Rollback();
  EXPECT_EQ(CountRows(db_), 0);
}

TEST_F(SQLTest, CellsFollowTheDeclaredColumnType) {
  db_.ExecSQL("insert into t (name, size, r, b) values (NULL, NULL, 2.5, NULL)");
  db_.ExecSQL("insert into t (name, size, r, b) values ('abc', 7, -2.5, ?)",
              {SQLBlob{std::string("\0\1\2", 3)}});
  auto r = db_.Query("select name, size, r, b from t order by id");
  ASSERT_EQ(r.RowCount(), 2);
  // A NULL text cell reads as "" but FieldIsNull still tells it apart; a NULL integer cell reads
  // as 0.
  EXPECT_EQ(r.FieldAsString(0), "");
  EXPECT_TRUE(r.FieldIsNull(0));
  EXPECT_EQ(r.FieldAsInteger(1), 0);
  EXPECT_EQ(r.FieldAsInteger(2), 2) << "a real truncates toward zero";
  EXPECT_DOUBLE_EQ(r.FieldAsDouble(2), 2.5);
  EXPECT_FALSE(r.FieldAsBlob(3).has_value());
  // FieldAsBlob on the text column throws rather than converting, while a NULL blob cell gives an
  // empty optional.
  EXPECT_THROW(r.FieldAsBlob(0), ESQLiteException);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.FieldAsString(0), "abc");
  // A text column refuses to be read as an integer, whereas an integer column reads as its decimal
  // text "7".
  EXPECT_THROW(r.FieldAsInteger(0), ESQLiteException) << "a text is not a number";
  EXPECT_EQ(r.FieldAsInteger(1), 7);
  EXPECT_EQ(r.FieldAsString(1), "7");
  EXPECT_EQ(r.FieldAsInteger(2), -2);
  EXPECT_EQ(r.FieldAsBlob(3).value(), std::string("\0\1\2", 3));
  ASSERT_TRUE(r.Next());
  EXPECT_TRUE(r.Eof());
  EXPECT_FALSE(r.Next());
  try {
    r.FieldAsString(0);
    FAIL();
  } catch (const ESQLiteException& e) {
    // Reading a field once the cursor is past the last row throws with this message.
    EXPECT_STREQ(e.what(), "Table is at End of File");
  }
  // An expression column has no declared type and takes its first value's type.
  auto c = db_.Query("select count(*), max(r) from t");
  EXPECT_EQ(c.FieldAsInteger(0), 2);
  EXPECT_DOUBLE_EQ(c.FieldAsDouble(1), 2.5);
}

TEST_F(SQLTest, SixtyFourBitValuesKeepAllTheirBits) {
  const int64_t big = 0x7123456789ABCDEFLL;
  const uint64_t high = 0xFEDCBA9876543210ULL;
  db_.ExecSQL("insert into t (size, name) values (?, ?)", {big, "a"});
  db_.ExecSQL("insert into t (size, name) values (?, ?)", {high, "b"});
  auto r = db_.Query("select size from t order by name");
  EXPECT_EQ(r.FieldAsInteger(0), big);
  r.Next();
  // The unsigned value is stored as the int64 with the same bits and comes back unchanged once
  // cast again.
  EXPECT_EQ(static_cast<uint64_t>(r.FieldAsInteger(0)), high);
}

TEST_F(SQLTest, QuotesAndInjectionTextRoundTripHarmlessly) {
  const std::string nasty = "O'Brien'; drop table t; --";
  // Bound parameters store the quotes and the statement text literally, so the table survives and
  // the row reads back equal.
  db_.ExecSQL("insert into t (name) values (?)", {nasty});
  auto r = db_.Query("select name from t where name = ?", {nasty});
  ASSERT_EQ(r.RowCount(), 1);
  EXPECT_EQ(r.FieldAsString(0), nasty);
  EXPECT_TRUE(db_.TableExists("t"));
  // TableExists matches names regardless of case and treats a quoted condition as a plain name.
  EXPECT_TRUE(db_.TableExists("T"));
  EXPECT_FALSE(db_.TableExists("x' or '1'='1"));
  // Each single quote is doubled: the one quote in "it's" becomes two, and the two quotes before x
  // become four.
  EXPECT_EQ(SQLEscape("it's ''x"), "it''s ''''x");
}

TEST_F(SQLTest, VanishedFileGivesDatabaseIsDownAndClosesTheObject) {
  std::filesystem::remove(file_);
  try {
    // The first use after the file is gone reports "Database is down" and closes the object.
    db_.Query("select * from t");
    FAIL() << "query on a removed file succeeded";
  } catch (const ESQLiteException& e) {
    EXPECT_STREQ(e.what(), "Database is down");
  }
  EXPECT_FALSE(db_.IsOpen());
  EXPECT_FALSE(db_.FileAvailable());
  // Using the closed object is an internal error, not a crash.
  EXPECT_THROW(db_.ExecSQL("select 1"), EAssertionFailed);
  EXPECT_THROW(db_.BeginTransaction(), EAssertionFailed);
}

TEST_F(SQLTest, FileVanishingInsideATransactionFailsTheCommitAsDown) {
  db_.BeginTransaction();
  db_.ExecPrepared("insert into t (name) values (?)", {std::string("kept?")});
  std::filesystem::remove(file_);
  // The insert after the removal does not fail; the loss only shows when Commit is called.
  db_.ExecPrepared("insert into t (name) values (?)", {std::string("after")});
  try {
    db_.Commit();
    FAIL() << "commit into a removed file succeeded";
  } catch (const ESQLiteException& e) {
    EXPECT_STREQ(e.what(), "Database is down");
  }
  EXPECT_FALSE(db_.IsOpen());
}

TEST_F(SQLTest, ErrorsCarryTheStatementAndSQLitesMessage) {
  try {
    db_.ExecSQL("insert into nosuchtable values (1)");
    FAIL();
  } catch (const ESQLiteException& e) {
    const std::string m = e.what();
    // The message begins with the failing statement in quotes, followed by SQLite's own text.
    EXPECT_EQ(m.rfind("Error executing SQL \"insert into nosuchtable values (1)\" : ", 0), 0u) << m;
    EXPECT_NE(m.find("no such table"), std::string::npos) << m;
  }
  TKelvaraSQLDatabase bad((dir_ / "missing" / "x.db3").string());
  try {
    // Opening a file in a folder that does not exist fails in Open, with the path in the message.
    bad.Open();
    FAIL();
  } catch (const ESQLiteException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open database \"", 0), 0u) << e.what();
  }
}

TEST_F(SQLTest, ConnectionUsesWriteAheadLogWithNormalSync) {
  auto j = db_.Query("PRAGMA journal_mode");
  EXPECT_EQ(j.FieldAsString(0), "wal");
  auto s = db_.Query("PRAGMA synchronous");
  // In SQLite, synchronous value 1 means NORMAL.
  EXPECT_EQ(s.FieldAsInteger(0), 1);
}

TEST_F(SQLTest, TwoConnectionsWritingAtOnceBothSucceedThroughTheBusyHandler) {
  TKelvaraSQLDatabase other(file_);
  other.Open();
  db_.BeginTransaction();
  db_.ExecSQL("insert into t (name) values ('first')");
  auto writer = std::async(std::launch::async, [&] {
    other.BeginTransaction();
    other.ExecSQL("insert into t (name) values ('second')");
    other.Commit();
  });
  // The other writer is waiting for our lock now; let it wait through at least one retry.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  db_.Commit();
  EXPECT_NO_THROW(writer.get());
  EXPECT_EQ(CountRows(db_), 2);
}

TEST_F(SQLTest, ShutdownFlagEndsAStatementWaitingForALock) {
  TKelvaraSQLDatabase other(file_);
  other.Open();
  db_.BeginTransaction();
  db_.ExecSQL("insert into t (name) values ('holder')");
  auto waiter = std::async(std::launch::async, [&] {
    other.ExecSQL("insert into t (name) values ('waiter')");
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // SQLiteShutdown is a global flag that the busy handler checks, so setting it releases the
  // waiting statement with an error.
  SQLiteShutdown = true;
  // Generous bound: the handler looks at the flag after each 500 ms sleep.
  const auto status = waiter.wait_for(std::chrono::seconds(10));
  // The flag is cleared before the ASSERT, so a failure here cannot leave it set for later tests.
  SQLiteShutdown = false;
  ASSERT_EQ(status, std::future_status::ready) << "the busy handler kept waiting after shutdown";
  EXPECT_THROW(waiter.get(), ESQLiteException);
  db_.Commit();
  // Only the holder's row is in the table, because the waiter's statement ended with an error.
  EXPECT_EQ(CountRows(db_), 1);
}

TEST(DotDecimal, FloatTextsUseADotWhateverTheLocale) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0000000000000"},
      {2.5, "2.5000000000000"},
      {-1.25, "-1.2500000000000"},
      {45000.5, "45000.5000000000000"},
  };
  // A locale with a decimal comma, when the system has one.
  const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"};
  // The locale name is copied into a string because a later setlocale call may overwrite the
  // buffer that the returned pointer refers to.
  std::string previous = std::setlocale(LC_ALL, nullptr);
  bool commaLocale = false;
  for (const char* l : commaLocales)
    if (std::setlocale(LC_ALL, l)) {
      commaLocale = true;
      break;
    }
  for (const auto& c : cases) {
    // The expected texts always use a dot and thirteen decimals, even while a decimal-comma locale
    // is active.
    EXPECT_EQ(FloatToDotStr(c.value), c.text);
    EXPECT_DOUBLE_EQ(DotStrToFloat(c.text), c.value);
  }
  EXPECT_DOUBLE_EQ(DotStrToFloat("46000.123456789"), 46000.123456789);
  // Parsing accepts only a dot, so "1,5" fails under any locale, while DotStrToFloatDef returns
  // the default instead of throwing.
  EXPECT_THROW(DotStrToFloat("1,5"), std::invalid_argument);
  EXPECT_THROW(DotStrToFloat(""), std::invalid_argument);
  EXPECT_THROW(DotStrToFloat("abc"), std::invalid_argument);
  EXPECT_DOUBLE_EQ(DotStrToFloatDef("junk", 0.0), 0.0);
  // The process-wide locale is put back so later tests run in the locale they started with.
  std::setlocale(LC_ALL, previous.c_str());
  if (!commaLocale) std::printf("note: no decimal-comma locale installed; ran in the C locale\n");
}

}  // namespace
