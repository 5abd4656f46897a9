// TKelvaraSQLDatabase: one SQLite file opened on first use, with nested transactions counted
// by depth and the "Database is down" rule for a file that vanished (a storage folder on a
// share that went away). TKelvaraSQLResult holds one fully read result set. Also the text
// helpers of the server's SQL: SQLEscape, FloatToDotStr, DotStrToFloat.
// One object per thread; several objects may use the same file at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/SQLiteTable3.h"

namespace kelvara {

// Single quotes doubled, for the rare text that has to sit inside a statement.
std::string SQLEscape(std::string_view text);
// "%.13f" with "." as decimal separator whatever the locale.
std::string FloatToDotStr(double value);
// Reads a "."-decimal number whatever the locale; std::invalid_argument when it is not one.
double DotStrToFloat(std::string_view text);
// As DotStrToFloat, but gives `fallback` for a text that is not a number.
double DotStrToFloatDef(std::string_view text, double fallback);

class TKelvaraSQLResult {
 public:
  explicit TKelvaraSQLResult(std::unique_ptr<TSQLiteTable> table) : table_(std::move(table)) {}

  int RowCount() const;
  bool Eof() const;
  bool Next();
  int FieldIndex(std::string_view name) const;
  std::string FieldAsString(int column) const;
  // Our texts are UTF-8 throughout, so this is the text as stored.
  std::string FieldAsWideString(int column) const;
  int64_t FieldAsInteger(int column) const;
  double FieldAsDouble(int column) const;
  std::optional<std::string> FieldAsBlob(int column) const;
  bool FieldIsNull(int column) const;

  // Name-based forms of the accessors, for rows read with "select *".
  std::string StringField(std::string_view name) const { return FieldAsString(Index(name)); }
  int64_t IntField(std::string_view name) const { return FieldAsInteger(Index(name)); }
  double DoubleField(std::string_view name) const { return FieldAsDouble(Index(name)); }

 private:
  int Index(std::string_view name) const;
  const TSQLiteTable& Table() const;
  std::unique_ptr<TSQLiteTable> table_;
};

class TKelvaraSQLDatabase {
 public:
  TKelvaraSQLDatabase() = default;
  explicit TKelvaraSQLDatabase(std::string fileName) : fileName_(std::move(fileName)) {}
  TKelvaraSQLDatabase(const TKelvaraSQLDatabase&) = delete;
  TKelvaraSQLDatabase& operator=(const TKelvaraSQLDatabase&) = delete;

  void SetFileName(std::string fileName) { fileName_ = std::move(fileName); }
  const std::string& FileName() const { return fileName_; }
  bool IsOpen() const { return db_ != nullptr; }
  int TransactionDepth() const { return depth_; }

  void Open();
  void Close();
  // True when the file exists; when it does not, the connection is closed.
  bool FileAvailable();

  // Only the outermost Begin/Commit/Rollback reaches SQLite. A Rollback at an inner level
  // marks the transaction, and the outermost Commit then rolls back and raises instead of
  // reporting a success that did not happen.
  void BeginTransaction();
  void Commit();
  void Rollback();

  void ExecSQL(const std::string& sql, const SQLParams& params = {});
  TKelvaraSQLResult Query(const std::string& sql, const SQLParams& params = {});
  // A statement prepared once per connection (see TSQLiteDatabase::ExecPrepared).
  void ExecPrepared(const std::string& sql, const SQLParams& params,
                    const std::function<void(sqlite3_stmt*)>& row = {});
  void Pragma(const std::string& text);
  bool TableExists(const std::string& name);
  int64_t GetLastInsertRowID();
  int64_t Changes();

 private:
  [[noreturn]] void Down();
  void CheckAvailable();

  std::string fileName_;
  std::unique_ptr<TSQLiteDatabase> db_;
  int depth_ = 0;
  bool rollbackOnly_ = false;
};

}  // namespace kelvara
