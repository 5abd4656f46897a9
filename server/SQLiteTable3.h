// The thin SQLite wrapper under every server database: TSQLiteDatabase owns one connection,
// TSQLiteTable one fully fetched result set. Values from outside always travel as bound
// parameters (SQLValue), never inside the statement text.
// One object per thread; a connection is never shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <functional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvara {

class ESQLiteException : public std::runtime_error {
 public:
  explicit ESQLiteException(const std::string& message) : std::runtime_error(message) {}
};

// Set while the server stops: a statement waiting on another connection's lock then gives up
// at its next wake-up instead of waiting for ever.
extern std::atomic<bool> SQLiteShutdown;

// How long the busy handler sleeps before it looks again.
constexpr int kSQLiteBusySleepMs = 500;

// The tables of an existing SQLite file (names lower-cased), read through a read-only
// connection that changes nothing in it: a file left empty reads as a database without
// tables. ESQLiteException with SQLite's reason when it cannot be read as a database.
std::vector<std::string> SQLiteTableNames(const std::string& fileName);

struct SQLBlob {
  std::string bytes;
};

// One bound parameter: NULL, a 64-bit integer, a double, a text or a blob.
class SQLValue {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, std::string, SQLBlob>;

  SQLValue() = default;
  SQLValue(std::nullptr_t) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  SQLValue(T v) : value_(static_cast<int64_t>(v)) {}
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  SQLValue(T v) : value_(static_cast<int64_t>(v)) {}
  SQLValue(double v) : value_(v) {}
  SQLValue(const char* s) : value_(std::string(s)) {}
  SQLValue(std::string s) : value_(std::move(s)) {}
  SQLValue(std::string_view s) : value_(std::string(s)) {}
  SQLValue(SQLBlob b) : value_(std::move(b)) {}

  const Storage& Value() const { return value_; }

 private:
  Storage value_;
};

using SQLParams = std::vector<SQLValue>;

enum class TSQLiteColumnType { Integer, Float, Text, Blob };

class TSQLiteDatabase {
 public:
  // Opens (or creates) the file and prepares the connection: busy handler, write-ahead log
  // with NORMAL synchronisation, temporary tables in memory.
  explicit TSQLiteDatabase(const std::string& fileName);
  ~TSQLiteDatabase();  // rolls back an open transaction, then closes
  TSQLiteDatabase(const TSQLiteDatabase&) = delete;
  TSQLiteDatabase& operator=(const TSQLiteDatabase&) = delete;

  void ExecSQL(const std::string& sql, const SQLParams& params = {});
  void BeginTransaction();
  void Commit();
  void Rollback();
  bool TableExists(const std::string& name);
  int64_t GetLastInsertRowID() const;
  // Rows changed by the last insert, update or delete.
  int64_t Changes() const;
  bool InTransaction() const { return inTransaction_; }
  const std::string& FileName() const { return fileName_; }
  sqlite3* Handle() const { return db_; }

  // Prepares a statement and binds its parameters; the caller finalises it.
  sqlite3_stmt* Prepare(const std::string& sql, const SQLParams& params);
  // Runs `sql` through a statement prepared on its first use and kept until the connection
  // closes (for statements run once per chunk of an upload); `row` sees each result row.
  void ExecPrepared(const std::string& sql, const SQLParams& params,
                    const std::function<void(sqlite3_stmt*)>& row = {});
  [[noreturn]] void RaiseError(const std::string& message, const std::string& sql);

 private:
  static int BusyHandler(void* self, int count);
  void Bind(sqlite3_stmt* stmt, const std::string& sql, const SQLParams& params);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> prepared_;
  std::string fileName_;
  bool inTransaction_ = false;
};

class TSQLiteTable {
 public:
  TSQLiteTable(TSQLiteDatabase& db, const std::string& sql, const SQLParams& params = {});

  int Count() const { return static_cast<int>(rows_.size()); }
  bool Eof() const { return current_ >= rows_.size(); }
  bool Next();
  int ColumnCount() const { return static_cast<int>(names_.size()); }
  // Column names are kept upper-cased; the lookup ignores case. -1 when unknown.
  int FieldIndex(std::string_view name) const;
  const std::string& ColumnName(int column) const { return names_.at(column); }
  TSQLiteColumnType ColumnType(int column) const { return types_.at(column); }

  std::string FieldAsString(int column) const;
  int64_t FieldAsInteger(int column) const;
  double FieldAsDouble(int column) const;
  std::optional<std::string> FieldAsBlob(int column) const;
  std::string FieldAsBlobText(int column) const;
  bool FieldIsNull(int column) const;

 private:
  using Cell = std::variant<std::monostate, int64_t, double, std::string>;
  const Cell& CurrentCell(int column) const;

  std::vector<std::string> names_;
  std::vector<TSQLiteColumnType> types_;
  std::vector<std::vector<Cell>> rows_;
  size_t current_ = 0;
};

}  // namespace kelvara
