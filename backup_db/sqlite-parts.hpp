// Small pieces for reading a backup file with SQLite's own API, shared by the
// store and by the CLI's read-only check of a file.
#pragma once

#include <sqlite3.h>

#include <charconv>
#include <string_view>

namespace backup_db {

// A prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads a whole text as an unsigned decimal number that fits T: digits only,
// no sign, no blanks.
template <class T>
bool ParseUnsigned(std::string_view text, T& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The text form of a column of the current row: numbers as SQLite writes
// them, blobs as their bytes, NULL as empty.
inline std::string_view ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return std::string_view(data ? data : "",
                          static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace backup_db
