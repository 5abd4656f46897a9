// The schema of a database file as a set of its "create" statements, for exact comparisons.
#pragma once

#include <cctype>
#include <set>
#include <string>

#include "server/KelvaraSQL.h"

namespace kelvara::test {

// Every "create" statement of a file as executed (SQLite upper-cases the leading keywords
// when it keeps them; that is all it changes).
inline std::set<std::string> Schema(TKelvaraSQLDatabase& db) {
  std::set<std::string> out;
  auto r = db.Query("select sql from sqlite_master where sql is not null");
  for (; !r.Eof(); r.Next()) {
    std::string sql = r.FieldAsString(0);
    for (const char* head : {"CREATE TABLE ", "CREATE INDEX ", "CREATE UNIQUE INDEX "}) {
      const std::string h = head;
      if (sql.rfind(h, 0) == 0) {
        std::string lower = h;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        sql = lower + sql.substr(h.size());
      }
    }
    out.insert(sql);
  }
  return out;
}

}  // namespace kelvara::test
