// `vorneth-cli backup check FILE`: what a node's start-up restore would make of
// a backup file, found without a node. The file is opened read-only through
// SQLite's own API; the check never creates, writes or adds a table to it.
// Plain functions; nothing shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace cli {

// One block as the check names it: its row's ID in the table, its height and
// its UUID.
struct CheckedBlock {
  int64_t RowID = 0;
  uint32_t Height = 0;
  uint64_t UUID = 0;
};

// What a check found in a file that SQLite could read.
struct BackupCheck {
  bool HasTable = false;  // the file has a table named backup
  uint64_t Rows = 0;
  // Distinct UUIDs among the rows that convert to blocks.
  uint64_t DistinctBlocks = 0;
  // Rows that a later row of the same UUID replaces (the later row counts).
  uint64_t ReplacedRows = 0;
  // Rows whose Transactions text did not all decode; a restore keeps what did.
  uint64_t PartialTransactionRows = 0;
  // The last row that converts, which a restore takes as head when it links.
  std::optional<CheckedBlock> Newest;
  // Why the newest block does not link down to the genesis block; empty when
  // it does.
  std::string NewestBroken;
  // The head a restore would take: the newest block when it links, else the
  // highest block that does. Empty when no block links.
  std::optional<CheckedBlock> Head;
  // Every row a restore would leave out, in row order, with the reason.
  struct SkippedRow {
    int64_t RowID = 0;
    std::string Reason;
  };
  std::vector<SkippedRow> Skipped;
  // What SQLite's integrity check answered: {"ok"} for a sound file.
  std::vector<std::string> Integrity;

  // Whether a restore gets the newest block with every ancestor down to the
  // genesis block, and the file is sound: the check's exit status 0.
  bool Passed() const {
    return Newest && NewestBroken.empty() && Integrity == std::vector<std::string>{"ok"};
  }
};

// Reads the backup file at `path` read-only and checks it. Fails when the file
// cannot be read as a database: missing or unreadable (I/O error), not an
// SQLite file (corruption), a table named backup without the node's columns
// (corruption), a commit cut short whose hot journal only a writer can roll
// back (unavailable, with what to do instead). Waits up to 10 s for a lock
// that a writer holds.
platform::Result<BackupCheck> CheckBackupFile(const std::string& path);

// The report of `check` for the operator, one fact a line.
std::string FormatBackupCheck(const BackupCheck& check);

// Runs `backup check` on `path`: prints the report to standard output, or the
// reason the file cannot be read to standard error, and returns the exit
// status (0 only when check.Passed()).
int RunBackupCheck(const std::string& path);

}  // namespace cli
