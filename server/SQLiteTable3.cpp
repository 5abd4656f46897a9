/*
 * Wraps the SQLite C API: TSQLiteDatabase opens one connection in write-ahead-log mode, waits out
 * locks through a busy handler that gives up on shutdown or when the file is gone, and runs
 * statements either one-off (ExecSQL) or cached by SQL text (ExecPrepared). TSQLiteTable runs a
 * query to completion in its constructor and copies every row into typed cells, so the statement
 * is finalised before the caller reads anything; Next then walks the copies. Parameters are bound
 * by position from a variant of null, integer, double, text or blob, and failures surface as
 * ESQLiteException carrying the SQL text and SQLite's message where available.
 */
#include "server/SQLiteTable3.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>

namespace kelvara {

// Set from outside to make every busy handler stop retrying, so waits on locked databases end
// during shutdown.
std::atomic<bool> SQLiteShutdown{false};

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Any stat failure counts as missing, a permission error included.
bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// Declared types are matched exactly after lower-casing, so "INTEGER" maps to Integer but "INT" or
// "varchar(20)" fall to Text; without a declared type (an expression column) the storage class
// decides, and a null there gives Text.
TSQLiteColumnType TypeFromDeclared(const char* declared, int storageType) {
  if (declared) {
    const std::string d = Lower(declared);
    if (d == "integer" || d == "boolean") return TSQLiteColumnType::Integer;
    if (d == "numeric" || d == "float" || d == "double" || d == "real")
      return TSQLiteColumnType::Float;
    if (d == "blob") return TSQLiteColumnType::Blob;
    return TSQLiteColumnType::Text;
  }
  switch (storageType) {
    case SQLITE_INTEGER: return TSQLiteColumnType::Integer;
    case SQLITE_FLOAT: return TSQLiteColumnType::Float;
    case SQLITE_BLOB: return TSQLiteColumnType::Blob;
    default: return TSQLiteColumnType::Text;
  }
}

// Shortest text that reads back to the same double, independent of the locale.
std::string DoubleText(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

// Uses its own read-only connection and collects the lower-cased name of every table; a failed
// open or prepare leaves rc as that error so the loop is skipped, and the statement and handle are
// released before any error is thrown.
std::vector<std::string> SQLiteTableNames(const std::string& fileName) {
  sqlite3* db = nullptr;
  std::vector<std::string> names;
  int rc = sqlite3_open_v2(fileName.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (rc == SQLITE_OK) {
    // Another program may be folding its write-ahead log back at this moment.
    sqlite3_busy_timeout(db, 10000);
    rc = sqlite3_prepare_v2(db, "select lower(name) from sqlite_master where type = 'table'", -1,
                            &stmt, nullptr);
  }
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt);
    const unsigned char* name = rc == SQLITE_ROW ? sqlite3_column_text(stmt, 0) : nullptr;
    if (name) names.emplace_back(reinterpret_cast<const char*>(name));
  }
  std::string message;
  // The message is read before the handle is closed; an open that produced no handle reports
  // "unknown error".
  if (rc != SQLITE_DONE)
    message = db ? sqlite3_errmsg(db) : "unknown error";
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  if (!message.empty()) throw ESQLiteException(message);
  return names;
}

TSQLiteDatabase::TSQLiteDatabase(const std::string& fileName) : fileName_(fileName) {
  const int rc = sqlite3_open(fileName.c_str(), &db_);
  if (rc != SQLITE_OK) {
    std::string message;
    if (db_) {
      message = "Failed to open database \"" + fileName + "\" : " + sqlite3_errmsg(db_);
      sqlite3_close(db_);
      db_ = nullptr;
    } else {
      message = "Failed to open database \"" + fileName + "\" : unknown error";
    }
    throw ESQLiteException(message);
  }
  sqlite3_busy_handler(db_, &TSQLiteDatabase::BusyHandler, this);
  try {
    // A write-ahead log with NORMAL synchronisation keeps the file consistent through a power
    // cut (at worst the last commits are lost), which synchronous writes switched off would not.
    TSQLiteTable mode(*this, "PRAGMA journal_mode=WAL;");
    ExecSQL("PRAGMA SYNCHRONOUS=NORMAL;");
    ExecSQL("PRAGMA temp_store = MEMORY;");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

// Cached statements are finalised first so the close can complete; an open transaction is rolled
// back, never committed.
TSQLiteDatabase::~TSQLiteDatabase() {
  if (!db_) return;
  for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
  if (inTransaction_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

// Called by SQLite while a lock blocks: returning 1 retries and 0 gives up with SQLITE_BUSY. The
// attempt count is ignored, so waiting continues until the lock clears, the shutdown flag is set
// or the file disappears.
int TSQLiteDatabase::BusyHandler(void* self, int) {
  auto* db = static_cast<TSQLiteDatabase*>(self);
  // The sleep comes before the checks, so even a shutdown costs one pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSQLiteBusySleepMs));
  if (SQLiteShutdown.load() || !FileExists(db->fileName_)) return 0;
  return 1;
}

void TSQLiteDatabase::RaiseError(const std::string& message, const std::string& sql) {
  const int code = sqlite3_errcode(db_);
  const std::string detail = code != SQLITE_OK ? sqlite3_errmsg(db_) : "No message";
  throw ESQLiteException(message + " \"" + sql + "\" : " + detail);
}

// Returns a statement the caller must finalise. Empty or comment-only SQL prepares to null without
// an error code, so it is reported separately; a binding failure finalises before rethrowing.
sqlite3_stmt* TSQLiteDatabase::Prepare(const std::string& sql, const SQLParams& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    RaiseError("Error executing SQL", sql);
  }
  if (!stmt) RaiseError("Could not prepare SQL statement", sql);
  try {
    Bind(stmt, sql, params);
  } catch (...) {
    sqlite3_finalize(stmt);
    throw;
  }
  return stmt;
}

// The count must match exactly, so "select ?, ?" with one parameter throws before anything is
// bound; text and blobs are copied by SQLite (SQLITE_TRANSIENT), so the parameters need not
// outlive the call.
void TSQLiteDatabase::Bind(sqlite3_stmt* stmt, const std::string& sql, const SQLParams& params) {
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size()))
    throw ESQLiteException("Wrong number of SQL parameters \"" + sql + "\"");
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            rc = sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            rc = sqlite3_bind_int64(stmt, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            rc = sqlite3_bind_double(stmt, index, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            rc = sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
          } else {
            rc = sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(),
                                     SQLITE_TRANSIENT);
          }
        },
        params[i].Value());
    if (rc != SQLITE_OK) RaiseError("Error executing SQL", sql);
  }
}

// Statements are cached per exact SQL text until the database is destroyed. A failed prepare
// erases the slot that operator[] just created, so the next call prepares again; the row callback
// sees the statement positioned on each row.
void TSQLiteDatabase::ExecPrepared(const std::string& sql, const SQLParams& params,
                                   const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt*& stmt = prepared_[sql];
  if (!stmt &&
      sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
          SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
    prepared_.erase(sql);
    RaiseError("Error executing SQL", sql);
  }
  // Reset and unbound whatever happens, so the kept statement holds no lock or value.
  struct TReset {
    sqlite3_stmt* stmt;
    ~TReset() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } reset{stmt};
  Bind(stmt, sql, params);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // Throwing here still runs TReset, so the cached statement is reset.
    if (rc != SQLITE_ROW) {
      const int code = sqlite3_errcode(db_);
      const std::string detail = code != SQLITE_OK ? sqlite3_errmsg(db_) : "No message";
      throw ESQLiteException("Error executing SQL statement \"" + sql + "\" : " + detail);
    }
    if (row) row(stmt);
  }
}

// Only for statements that yield no rows: a first step giving anything other than SQLITE_DONE, a
// row included, throws.
void TSQLiteDatabase::ExecSQL(const std::string& sql, const SQLParams& params) {
  sqlite3_stmt* stmt = Prepare(sql, params);
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    // The message must be read before finalising resets the connection's error state.
    const int code = sqlite3_errcode(db_);
    const std::string detail = code != SQLITE_OK ? sqlite3_errmsg(db_) : "No message";
    sqlite3_finalize(stmt);
    throw ESQLiteException("Error executing SQL statement \"" + sql + "\" : " + detail);
  }
  sqlite3_finalize(stmt);
}

void TSQLiteDatabase::BeginTransaction() {
  if (inTransaction_) throw ESQLiteException("Transaction already open");
  // IMMEDIATE takes the write lock at once, through the busy handler; a deferred transaction
  // that read first could later fail to upgrade without ever waiting.
  ExecSQL("BEGIN IMMEDIATE TRANSACTION;");
  inTransaction_ = true;
}

// The flag is cleared before COMMIT, so whatever the outcome the destructor will not roll back
// again.
void TSQLiteDatabase::Commit() {
  inTransaction_ = false;
  try {
    ExecSQL("COMMIT;");
  } catch (...) {
    // A failed COMMIT leaves the transaction open; end it so the connection stays usable.
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

// The flag is cleared even if ROLLBACK throws.
void TSQLiteDatabase::Rollback() {
  inTransaction_ = false;
  ExecSQL("ROLLBACK;");
}

// Both sides are lower-cased, so the check ignores ASCII case.
bool TSQLiteDatabase::TableExists(const std::string& name) {
  TSQLiteTable t(*this,
                 "select [sql] from sqlite_master where [type] = 'table' and lower(name) = ? ",
                 {Lower(name)});
  return t.Count() > 0;
}

int64_t TSQLiteDatabase::GetLastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

int64_t TSQLiteDatabase::Changes() const { return sqlite3_changes64(db_); }

// Column names are upper-cased for case-insensitive FieldIndex lookups. Types are fixed from the
// first row and applied to every later row, so a later value of another storage class is converted
// by SQLite into the first row's type.
TSQLiteTable::TSQLiteTable(TSQLiteDatabase& db, const std::string& sql, const SQLParams& params) {
  sqlite3_stmt* stmt = db.Prepare(sql, params);
  const int columns = sqlite3_column_count(stmt);
  names_.reserve(columns);
  for (int i = 0; i < columns; ++i) {
    const char* n = sqlite3_column_name(stmt, i);
    names_.push_back(Upper(n ? n : ""));
  }
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // SQLITE_BUSY is reported without the SQL text or SQLite's message.
    if (rc == SQLITE_BUSY) {
      sqlite3_finalize(stmt);
      throw ESQLiteException("Could not prepare SQL statement");
    }
    if (rc != SQLITE_ROW) {
      const int code = sqlite3_errcode(db.Handle());
      const std::string detail = code != SQLITE_OK ? sqlite3_errmsg(db.Handle()) : "No message";
      sqlite3_finalize(stmt);
      throw ESQLiteException("Could not retrieve data \"" + sql + "\" : " + detail);
    }
    if (rows_.empty()) {
      for (int i = 0; i < columns; ++i)
        types_.push_back(TypeFromDeclared(sqlite3_column_decltype(stmt, i),
                                          sqlite3_column_type(stmt, i)));
    }
    std::vector<Cell> row(columns);
    for (int i = 0; i < columns; ++i) {
      // Null cells stay monostate whatever the column type.
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) continue;
      switch (types_[i]) {
        case TSQLiteColumnType::Integer:
          row[i] = static_cast<int64_t>(sqlite3_column_int64(stmt, i));
          break;
        case TSQLiteColumnType::Float:
          row[i] = sqlite3_column_double(stmt, i);
          break;
        case TSQLiteColumnType::Text: {
          const auto* text = sqlite3_column_text(stmt, i);
          const int bytes = sqlite3_column_bytes(stmt, i);
          row[i] = std::string(reinterpret_cast<const char*>(text), bytes);
          break;
        }
        case TSQLiteColumnType::Blob: {
          const void* data = sqlite3_column_blob(stmt, i);
          const int bytes = sqlite3_column_bytes(stmt, i);
          // A zero-length blob is left as monostate, so it reads as null, just like SQL NULL.
          if (bytes > 0) row[i] = std::string(static_cast<const char*>(data), bytes);
          break;
        }
      }
    }
    rows_.push_back(std::move(row));
  }
  // With no rows, the types come from the declarations alone, and an undeclared column becomes
  // Text.
  if (rows_.empty()) {
    for (int i = 0; i < columns; ++i)
      types_.push_back(TypeFromDeclared(sqlite3_column_decltype(stmt, i), SQLITE_NULL));
  }
  sqlite3_finalize(stmt);
}

// Returns false without moving once Eof holds.
bool TSQLiteTable::Next() {
  if (Eof()) return false;
  ++current_;
  return true;
}

// Linear, case-insensitive search; with duplicate column names the first one wins, and an unknown
// name gives -1.
int TSQLiteTable::FieldIndex(std::string_view name) const {
  const std::string wanted = Upper(std::string(name));
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == wanted) return static_cast<int>(i);
  return -1;
}

// Throws past the last row and for any column outside the row's width.
const TSQLiteTable::Cell& TSQLiteTable::CurrentCell(int column) const {
  if (Eof()) throw ESQLiteException("Table is at End of File");
  const auto& row = rows_[current_];
  if (column < 0 || static_cast<size_t>(column) >= row.size())
    throw ESQLiteException("Column index out of range");
  return row[column];
}

// Null gives an empty string, which cannot be told apart from empty text; doubles use the shortest
// round-trip text (0.1 gives "0.1"); blob cells are strings and come back as raw bytes.
std::string TSQLiteTable::FieldAsString(int column) const {
  const Cell& c = CurrentCell(column);
  if (auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&c)) return DoubleText(*d);
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  return "";
}

// Null reads as 0 and doubles are truncated toward zero (2.9 gives 2, -2.9 gives -2); text and
// blob cells throw.
int64_t TSQLiteTable::FieldAsInteger(int column) const {
  const Cell& c = CurrentCell(column);
  if (std::holds_alternative<std::monostate>(c)) return 0;
  if (auto* i = std::get_if<int64_t>(&c)) return *i;
  if (auto* d = std::get_if<double>(&c)) return static_cast<int64_t>(*d);
  throw ESQLiteException("Not an integer or numeric field");
}

// Null reads as 0.0; text and blob cells throw.
double TSQLiteTable::FieldAsDouble(int column) const {
  const Cell& c = CurrentCell(column);
  if (std::holds_alternative<std::monostate>(c)) return 0;
  if (auto* i = std::get_if<int64_t>(&c)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&c)) return *d;
  throw ESQLiteException("Not an integer or numeric field");
}

// Only columns typed Blob qualify; null and zero-length blobs both give nullopt.
std::optional<std::string> TSQLiteTable::FieldAsBlob(int column) const {
  const Cell& c = CurrentCell(column);
  if (types_.at(column) != TSQLiteColumnType::Blob) throw ESQLiteException("Not a Blob field");
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  return std::nullopt;
}

std::string TSQLiteTable::FieldAsBlobText(int column) const {
  return FieldAsBlob(column).value_or(std::string());
}

// Also true for a zero-length blob, since it is stored as null.
bool TSQLiteTable::FieldIsNull(int column) const {
  return std::holds_alternative<std::monostate>(CurrentCell(column));
}

}  // namespace kelvara
