// The backup store: an SQLite file with one table, `backup`, holding one row per
// written block in the order of writing. The node appends its chain to it and
// restores the chain from it at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "platform/result.hpp"

struct sqlite3;

namespace backup_db {

// The statement that creates the table when the file lacks it.
inline constexpr const char* kCreateTableStatement =
    "CREATE TABLE IF NOT EXISTS backup (\n"
    "\t\tID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tTimestamp REAL,\n"
    "\t\tMinerAddress TEXT,\n"
    "\t\tUUID TEXT,\n"
    "\t\tHeight TEXT,\n"
    "\t\tParentUUID TEXT,\n"
    "\t\tTransactions TEXT\n"
    "\t);";

// How long a statement waits for a lock that another connection holds on the
// file (an operator's sqlite3 shell reading it, say) before it fails.
inline constexpr int kBusyTimeoutMs = 10'000;

// A BackupDB is one connection to a backup file. It is not safe for concurrent
// use: each user opens its own, for one use, and closes it. Errors are SQLite's
// texts, passed on unchanged, coded Corruption for a damaged or foreign file,
// Unavailable for a file locked by another connection and IOError otherwise;
// no operation logs. Movable, not copyable.
class BackupDB {
 public:
  // Opens a connection to the file at `path`; SQLite creates an empty file if
  // there is none. Runs no statement and does not create the table. The
  // connection waits up to kBusyTimeoutMs for another's lock. Fails when the
  // file cannot be opened or created.
  static platform::Result<BackupDB> New(const std::string& path);

  BackupDB(BackupDB&& other) noexcept;
  BackupDB& operator=(BackupDB&& other) noexcept;
  BackupDB(const BackupDB&) = delete;
  BackupDB& operator=(const BackupDB&) = delete;
  // Closes the connection if Close() was not called.
  ~BackupDB();

  // Closes the connection. Later operations fail.
  platform::Status Close();

  // What the connection's commits are made with: SQLite's synchronous level
  // (3 is EXTRA) and journal mode.
  struct CommitSettings {
    int synchronous = 0;
    std::string journal_mode;
  };
  platform::Result<CommitSettings> ReadCommitSettings();

  // The UUID of the last row written. Does not create the table: a missing
  // table (IOError, SQLite's text), an empty one (NotFound) and a stored text
  // that is not an unsigned 64-bit decimal number (Corruption) are errors.
  platform::Result<uint64_t> GetLastBlockUUID();

  // Creates the table if needed and appends one row per block, in the order
  // given, in one transaction through one prepared statement. On failure the
  // transaction is rolled back: nothing of the batch is stored. The commit is
  // durable across a power cut once this returns: SQLite's rollback journal at
  // synchronous EXTRA, which also syncs the directory after the journal's
  // removal (the commit itself).
  platform::Status WriteBlocksToDB(std::span<const blockchain::BlockPtr> blocks);

  // Creates the table if needed and returns every stored block in row order.
  // A row whose columns do not convert (a NULL, a number out of range, text
  // where a number belongs, a timestamp that is not finite) fails the whole
  // read with Corruption. A Transactions text that does
  // not decode leaves the block with what decoded, an empty list for text that
  // is not JSON; "null" gives no list.
  platform::Result<std::vector<blockchain::Block>> ReadBlocksFromDB();

  // What ReadConvertibleBlocksFromDB reads.
  struct ConvertibleBlocks {
    std::vector<blockchain::Block> blocks;  // in row order
    size_t unconvertible_rows = 0;          // rows left out
  };

  // What a read hands on as it goes, on the reading thread: every block
  // converted so far, in row order, after every kRowsPerProgress of them and
  // once at the end; and an empty span just before the blocks handed on move
  // to a larger array (only when the file holds more rows than RowCountHint
  // said). Until then the blocks handed on stay where they are, unchanged, and
  // stay there in the result.
  using Progress = std::function<void(std::span<const blockchain::Block>)>;
  static constexpr size_t kRowsPerProgress = 4096;

  // As ReadBlocksFromDB, except that a row whose columns do not convert is
  // left out and counted instead of failing the read, so that one bad row
  // costs no more than itself. Errors of the file itself still fail. Calls
  // `progress`, when given, as the read goes.
  platform::Result<ConvertibleBlocks> ReadConvertibleBlocksFromDB(const Progress& progress = {});

  // About how many rows the table holds, told without counting them (a count
  // reads every page): the greatest ID, since rows are only appended, but no
  // more than the file's bytes could hold, so that a crafted ID cannot make it
  // large. 0 when it cannot be told (no table, say).
  size_t RowCountHint();

 private:
  explicit BackupDB(sqlite3* db) : db_(db) {}
  platform::Result<ConvertibleBlocks> readAll(bool skip_unconvertible, const Progress& progress);
  platform::Error lastError() const;

  sqlite3* db_ = nullptr;
};

}  // namespace backup_db
