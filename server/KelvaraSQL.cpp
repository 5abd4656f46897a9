/*
 * Wraps one SQLite connection, opened by Open on the stored file name, and guards each statement
 * path against a vanished file. ExecSQL, Query and TableExists stat the file before running, as
 * ExecPrepared does outside a transaction; on an SQLite error ExecSQL, Query and ExecPrepared stat
 * it again, and a missing file closes the connection and raises "Database is down". Transactions
 * are counted in depth_, so only the outermost begin, commit or rollback reaches SQLite, and
 * rollbackOnly_ carries an inner rollback out to the outer commit. TKelvaraSQLResult forwards each
 * accessor to the table it owns, and the free helpers turn doubles into "."-decimal text and back
 * without regard to locale.
 */
#include "server/KelvaraSQL.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "code/KelvaraErrors.h"

namespace kelvara {

namespace {

// Any stat failure, including a refused permission, counts as an absent file.
bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

}  // namespace

// Each single quote is doubled: "it's" becomes "it''s"; nothing else changes.
std::string SQLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string FloatToDotStr(double value) {
  char buf[400];
  // Thirteen fixed decimals, so 0.5 gives "0.5000000000000"; 400 bytes hold even the largest
  // double, whose 309 integer digits plus sign, point and decimals come to about 324.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 13);
  if (res.ec != std::errc()) throw std::invalid_argument("FloatToDotStr");
  return std::string(buf, res.ptr);
}

// Blanks and tabs around the text and a leading '+' are accepted, since from_chars takes no '+': "
// +2.5 " gives 2.5. Empty text, trailing characters ("2.5x"), an out-of-range value, inf and nan
// all throw.
double DotStrToFloat(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value,
                             std::chars_format::general);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size() ||
      !std::isfinite(value))
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid floating point value");
  return value;
}

double DotStrToFloatDef(std::string_view text, double fallback) {
  try {
    return DotStrToFloat(text);
  } catch (const std::invalid_argument&) {
    return fallback;
  }
}

int TKelvaraSQLResult::RowCount() const { return Table().Count(); }
bool TKelvaraSQLResult::Eof() const { return Table().Eof(); }
bool TKelvaraSQLResult::Next() {
  KELVARA_ASSERT(table_);
  return table_->Next();
}
int TKelvaraSQLResult::FieldIndex(std::string_view name) const { return Table().FieldIndex(name); }
std::string TKelvaraSQLResult::FieldAsString(int c) const { return Table().FieldAsString(c); }
std::string TKelvaraSQLResult::FieldAsWideString(int c) const { return Table().FieldAsString(c); }
int64_t TKelvaraSQLResult::FieldAsInteger(int c) const { return Table().FieldAsInteger(c); }
double TKelvaraSQLResult::FieldAsDouble(int c) const { return Table().FieldAsDouble(c); }
std::optional<std::string> TKelvaraSQLResult::FieldAsBlob(int c) const {
  return Table().FieldAsBlob(c);
}
bool TKelvaraSQLResult::FieldIsNull(int c) const { return Table().FieldIsNull(c); }

// Unlike FieldIndex, which answers negative for an unknown name, this throws, so the name-based
// accessors never read column -1.
int TKelvaraSQLResult::Index(std::string_view name) const {
  const int i = Table().FieldIndex(name);
  if (i < 0) throw ESQLiteException("Unknown column \"" + std::string(name) + "\"");
  return i;
}

const TSQLiteTable& TKelvaraSQLResult::Table() const {
  KELVARA_ASSERT(table_);
  return *table_;
}

// A fresh connection starts with no transaction open.
void TKelvaraSQLDatabase::Open() {
  KELVARA_ASSERT(!fileName_.empty());
  KELVARA_ASSERT(!db_);
  db_ = std::make_unique<TSQLiteDatabase>(fileName_);
  depth_ = 0;
  rollbackOnly_ = false;
}

void TKelvaraSQLDatabase::Close() {
  db_.reset();
  depth_ = 0;
  rollbackOnly_ = false;
}

bool TKelvaraSQLDatabase::FileAvailable() {
  if (FileExists(fileName_)) return true;
  Close();
  return false;
}

void TKelvaraSQLDatabase::Down() {
  Close();
  throw ESQLiteException("Database is down");
}

// An unlinked file stays readable through the open connection on this system, so the file is
// looked for before each statement as well as after a failure.
void TKelvaraSQLDatabase::CheckAvailable() {
  KELVARA_ASSERT(db_);
  if (!FileExists(fileName_)) Down();
}

void TKelvaraSQLDatabase::BeginTransaction() {
  KELVARA_ASSERT(db_);
  if (depth_ == 0) {
    try {
      db_->BeginTransaction();
    } catch (...) {
      // A begin that failed because the file went away leaves the connection closed, as Down does,
      // but the SQLite error is what propagates.
      if (!FileExists(fileName_)) Close();
      throw;
    }
    rollbackOnly_ = false;
  }
  ++depth_;
}

// Begin, Begin, Rollback, Commit: the Rollback drops depth to 1 and marks the transaction; the
// Commit drops it to 0, rolls back and throws. A Commit at depth 0 does nothing.
void TKelvaraSQLDatabase::Commit() {
  KELVARA_ASSERT(db_);
  if (depth_ == 0) return;
  if (--depth_ > 0) return;
  if (rollbackOnly_) {
    rollbackOnly_ = false;
    db_->Rollback();
    throw ESQLiteException("Transaction rolled back by an inner rollback");
  }
  db_->Commit();
}

void TKelvaraSQLDatabase::Rollback() {
  KELVARA_ASSERT(db_);
  if (depth_ == 0) return;
  // An inner rollback cannot undo only its own part, so it just marks the whole transaction.
  if (--depth_ > 0) {
    rollbackOnly_ = true;
    return;
  }
  rollbackOnly_ = false;
  db_->Rollback();
}

void TKelvaraSQLDatabase::ExecSQL(const std::string& sql, const SQLParams& params) {
  CheckAvailable();
  try {
    db_->ExecSQL(sql, params);
  } catch (const ESQLiteException&) {
    if (!FileExists(fileName_)) Down();
    throw;
  }
}

TKelvaraSQLResult TKelvaraSQLDatabase::Query(const std::string& sql, const SQLParams& params) {
  CheckAvailable();
  try {
    return TKelvaraSQLResult(std::make_unique<TSQLiteTable>(*db_, sql, params));
  } catch (const ESQLiteException&) {
    if (!FileExists(fileName_)) Down();
    throw;
  }
}

void TKelvaraSQLDatabase::ExecPrepared(const std::string& sql, const SQLParams& params,
                                       const std::function<void(sqlite3_stmt*)>& row) {
  // These statements run once per chunk or reference inside an upload's transaction: the file
  // was there when the transaction began, and one that goes away meanwhile shows as a failing
  // statement, which the error path below reports as down.
  if (depth_ == 0) CheckAvailable();
  try {
    db_->ExecPrepared(sql, params, row);
  } catch (const ESQLiteException&) {
    if (!FileExists(fileName_)) Down();
    throw;
  }
}

void TKelvaraSQLDatabase::Pragma(const std::string& text) {
  KELVARA_ASSERT(db_);
  // Some pragmas answer with a row; reading them as a query accepts both kinds.
  Query("PRAGMA " + text);
}

bool TKelvaraSQLDatabase::TableExists(const std::string& name) {
  CheckAvailable();
  return db_->TableExists(name);
}

int64_t TKelvaraSQLDatabase::GetLastInsertRowID() {
  KELVARA_ASSERT(db_);
  return db_->GetLastInsertRowID();
}

int64_t TKelvaraSQLDatabase::Changes() {
  KELVARA_ASSERT(db_);
  return db_->Changes();
}

}  // namespace kelvara
