#include "backup_db/backup_db.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "backup_db/sqlite-parts.hpp"
#include "blockchain/json-forms.hpp"
#include "platform/huge-pages.hpp"

namespace backup_db {

namespace {

constexpr const char* kInsertStatement =
    "INSERT OR REPLACE INTO backup (Timestamp, MinerAddress, UUID, Height, ParentUUID, "
    "Transactions) VALUES (?, ?, ?, ?, ?, ?);";
constexpr const char* kSelectAllStatement =
    "SELECT Timestamp, MinerAddress, UUID, Height, ParentUUID, Transactions FROM backup;";
constexpr const char* kSelectLastUUIDStatement =
    "SELECT UUID FROM backup ORDER BY ID DESC LIMIT 1;";

// Binds text that stays alive and unchanged until the next step.
void bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// A column of the current row is read through its value: one look-up of the
// column for all that is asked of it (its type, its text, the text's length)
// instead of one per question, which a long read asks five million times. The
// values are unprotected, which is safe here: a connection is used by one
// thread at a time.

// The text form of a column: numbers as SQLite writes them, blobs as bytes.
// NULL has none.
bool columnText(sqlite3_stmt* stmt, int column, std::string_view& text) {
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  // Asking for the text first spares asking for the type: only NULL (and an
  // empty blob, or a failed conversion) gives none.
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (data == nullptr && sqlite3_value_type(value) == SQLITE_NULL) return false;
  text = std::string_view(data ? data : "", static_cast<size_t>(sqlite3_value_bytes(value)));
  return true;
}

template <class T>
bool columnUnsigned(sqlite3_stmt* stmt, int column, T& out) {
  std::string_view text;
  return columnText(stmt, column, text) && ParseUnsigned(text, out);
}

bool columnDouble(sqlite3_stmt* stmt, int column, double& out) {
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      out = sqlite3_value_double(value);
      return true;
    case SQLITE_NULL:
      return false;
    default: {
      std::string_view text;
      columnText(stmt, column, text);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return !text.empty() && ec == std::errc() && end == text.data() + text.size();
    }
  }
}

constexpr const char* kColumnNames[] = {"Timestamp", "MinerAddress", "UUID",
                                        "Height",    "ParentUUID",   "Transactions"};

platform::Error unconvertible(size_t row, int column) {
  return platform::Corruption(
      fmt::format("row {}: column {} does not convert", row, kColumnNames[column]));
}

// The miner addresses met last in a read. A chain has few miners, and each
// address met again is shared without a lookup in SharedText's table.
class RecentMiners {
 public:
  const blockchain::SharedText& Of(std::string_view text) {
    for (const blockchain::SharedText& known : known_) {
      if (known == text) return known;
    }
    blockchain::SharedText& slot = known_[next_];
    next_ = (next_ + 1) % known_.size();
    slot.assign(text);
    return slot;
  }

 private:
  std::array<blockchain::SharedText, 8> known_;
  size_t next_ = 0;
};

// Reads the current row, the `row`th, into `block`. Fails with Corruption
// naming the first column that does not convert.
platform::Status readRow(sqlite3_stmt* stmt, size_t row, RecentMiners& miners,
                         blockchain::Block& block) {
  // SQLite stores NaN as NULL, but infinities and texts such as "inf" come back.
  if (!columnDouble(stmt, 0, block.Timestamp) || !std::isfinite(block.Timestamp))
    return unconvertible(row, 0);
  std::string_view text;
  if (!columnText(stmt, 1, text)) return unconvertible(row, 1);
  block.MinerAddress = miners.Of(text);
  if (!columnUnsigned(stmt, 2, block.UUID)) return unconvertible(row, 2);
  if (!columnUnsigned(stmt, 3, block.Height)) return unconvertible(row, 3);
  if (!columnUnsigned(stmt, 4, block.ParentUUID)) return unconvertible(row, 4);
  if (!columnText(stmt, 5, text)) return unconvertible(row, 5);
  // A list that does not decode is not the row's fault alone: the block keeps
  // what decoded and the read goes on.
  (void)blockchain::GetTransactions(text, block);
  return {};
}

// The code of an SQLite result code: a damaged or foreign file is corrupt, a
// file locked by another connection unavailable for now, the rest I/O.
platform::ErrorCode codeOf(int sqlite_code) {
  switch (sqlite_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return platform::ErrorCode::kCorruption;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return platform::ErrorCode::kUnavailable;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return platform::ErrorCode::kInvalidArgument;
    default:
      return platform::ErrorCode::kIOError;
  }
}

}  // namespace

platform::Result<BackupDB> BackupDB::New(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    platform::Error error{codeOf(db ? sqlite3_errcode(db) : rc),
                          db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return BackupDB(db);
}

BackupDB::BackupDB(BackupDB&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

BackupDB& BackupDB::operator=(BackupDB&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

BackupDB::~BackupDB() { sqlite3_close(db_); }

platform::Error BackupDB::lastError() const {
  if (db_ == nullptr) return platform::InvalidArgument("sql: database is closed");
  return platform::Error{codeOf(sqlite3_errcode(db_)), sqlite3_errmsg(db_)};
}

platform::Status BackupDB::Close() {
  if (db_ == nullptr) return {};
  if (sqlite3_close(db_) != SQLITE_OK) return lastError();
  db_ = nullptr;
  return {};
}

platform::Result<BackupDB::CommitSettings> BackupDB::ReadCommitSettings() {
  if (db_ == nullptr) return lastError();
  CommitSettings settings;
  Statement synchronous, journal_mode;
  if (sqlite3_prepare_v2(db_, "PRAGMA synchronous;", -1, synchronous.out(), nullptr) !=
          SQLITE_OK ||
      sqlite3_step(synchronous.get()) != SQLITE_ROW ||
      sqlite3_prepare_v2(db_, "PRAGMA journal_mode;", -1, journal_mode.out(), nullptr) !=
          SQLITE_OK ||
      sqlite3_step(journal_mode.get()) != SQLITE_ROW) {
    return lastError();
  }
  settings.synchronous = sqlite3_column_int(synchronous.get(), 0);
  std::string_view text;
  columnText(journal_mode.get(), 0, text);
  settings.journal_mode.assign(text);
  return settings;
}

platform::Result<uint64_t> BackupDB::GetLastBlockUUID() {
  if (db_ == nullptr) return lastError();
  Statement query;
  if (sqlite3_prepare_v2(db_, kSelectLastUUIDStatement, -1, query.out(), nullptr) != SQLITE_OK) {
    return lastError();
  }
  int rc = sqlite3_step(query.get());
  if (rc == SQLITE_DONE) return platform::NotFound("sql: no rows in result set");
  if (rc != SQLITE_ROW) return lastError();
  std::string_view text;
  uint64_t uuid = 0;
  if (!columnText(query.get(), 0, text) || !ParseUnsigned(text, uuid)) {
    return platform::Corruption(
        fmt::format("last UUID {:?} is not an unsigned 64-bit number", text));
  }
  return uuid;
}

platform::Status BackupDB::WriteBlocksToDB(std::span<const blockchain::BlockPtr> blocks) {
  if (db_ == nullptr) return lastError();
  // FULL syncs the journal and the file, but not the directory after the
  // journal's removal, so a power cut right after a commit could bring the
  // journal back and roll the commit back at the next open.
  if (sqlite3_exec(db_, "PRAGMA synchronous=EXTRA;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, kCreateTableStatement, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return lastError();
  }
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return lastError();
  // Whatever fails from here on leaves nothing of the batch and no open
  // transaction holding the file's lock.
  auto roll_back = [this] {
    platform::Error error = lastError();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  };
  Statement insert;
  if (sqlite3_prepare_v2(db_, kInsertStatement, -1, insert.out(), nullptr) != SQLITE_OK) {
    return roll_back();
  }
  sqlite3_stmt* stmt = insert.get();
  std::string transactions;  // one buffer for the whole batch
  for (const blockchain::BlockPtr& block : blocks) {
    transactions.clear();
    blockchain::PutTransactions(transactions, *block);
    char uuid[24], height[16], parent_uuid[24];
    auto uuid_end = std::to_chars(uuid, uuid + sizeof uuid, block->UUID).ptr;
    auto height_end = std::to_chars(height, height + sizeof height, block->Height).ptr;
    auto parent_end =
        std::to_chars(parent_uuid, parent_uuid + sizeof parent_uuid, block->ParentUUID).ptr;
    sqlite3_bind_double(stmt, 1, block->Timestamp);
    bindText(stmt, 2, block->MinerAddress);
    bindText(stmt, 3, std::string_view(uuid, uuid_end));
    bindText(stmt, 4, std::string_view(height, height_end));
    bindText(stmt, 5, std::string_view(parent_uuid, parent_end));
    bindText(stmt, 6, transactions);
    if (sqlite3_step(stmt) != SQLITE_DONE) return roll_back();
    sqlite3_reset(stmt);
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return roll_back();
  return {};
}

size_t BackupDB::RowCountHint() {
  constexpr int64_t kFewestBytesPerRow = 32;
  if (db_ == nullptr) return 0;
  Statement query;
  if (sqlite3_prepare_v2(db_,
                         "SELECT max(ID), (SELECT page_count * page_size FROM pragma_page_count(), "
                         "pragma_page_size()) FROM backup;",
                         -1, query.out(), nullptr) != SQLITE_OK ||
      sqlite3_step(query.get()) != SQLITE_ROW) {
    return 0;
  }
  int64_t greatest_id = sqlite3_column_int64(query.get(), 0);
  int64_t file_bytes = sqlite3_column_int64(query.get(), 1);
  return static_cast<size_t>(std::clamp<int64_t>(greatest_id, 0, file_bytes / kFewestBytesPerRow));
}

platform::Result<std::vector<blockchain::Block>> BackupDB::ReadBlocksFromDB() {
  auto read = readAll(false, {});
  if (!read.ok()) return read.error();
  return std::move(read->blocks);
}

platform::Result<BackupDB::ConvertibleBlocks> BackupDB::ReadConvertibleBlocksFromDB(
    const Progress& progress) {
  return readAll(true, progress);
}

platform::Result<BackupDB::ConvertibleBlocks> BackupDB::readAll(bool skip_unconvertible,
                                                                const Progress& progress) {
  if (db_ == nullptr) return lastError();
  if (sqlite3_exec(db_, kCreateTableStatement, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return lastError();
  }
  Statement query;
  if (sqlite3_prepare_v2(db_, kSelectAllStatement, -1, query.out(), nullptr) != SQLITE_OK) {
    return lastError();
  }
  ConvertibleBlocks read;
  std::vector<blockchain::Block>& blocks = read.blocks;
  blocks.reserve(RowCountHint());
  // A long chain's rows fill the array in one pass.
  platform::AdviseHugePages(blocks.data(), blocks.capacity() * sizeof(blockchain::Block));
  RecentMiners miners;
  size_t next_offer = kRowsPerProgress;
  bool handed_on = false;  // blocks where they are now
  for (size_t row = 1;; ++row) {
    int rc = sqlite3_step(query.get());
    if (rc == SQLITE_DONE) break;
    // An error in the middle of the rows is reported, not taken for their end.
    if (rc != SQLITE_ROW) return lastError();
    if (handed_on && blocks.size() == blocks.capacity()) {
      progress({});  // they are about to move
      handed_on = false;
    }
    blockchain::Block& block = blocks.emplace_back();
    if (auto converted = readRow(query.get(), row, miners, block); !converted.ok()) {
      if (!skip_unconvertible) return converted.error();
      blocks.pop_back();
      ++read.unconvertible_rows;
    } else if (progress && blocks.size() >= next_offer) {
      progress(blocks);
      handed_on = true;
      next_offer = blocks.size() + kRowsPerProgress;
    }
  }
  if (progress) progress(blocks);
  return read;
}

}  // namespace backup_db
