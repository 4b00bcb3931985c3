/*
 * Checks a backup database without changing it and reports what a node's restore would make of it.
 * CheckBackupFile opens the file read-only, reads the rows in ID order, sorts them into
 * convertible and unconvertible ones, and asks cmd::planRestore which of the convertible rows link
 * down to the genesis block. LinkReasons then explains the rows the plan leaves out, and SQLite's
 * integrity check completes the BackupCheck. FormatBackupCheck turns that result into a table, and
 * RunBackupCheck prints it and picks the exit status. The reading has to come before the link
 * check, which works on the blocks held in memory.
 */
#include "cli/backup-check.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "blockchain/block.hpp"
#include "blockchain/json-forms.hpp"
#include "cli/commands.hpp"
#include "cli/text.hpp"
#include "backup_db/sqlite-parts.hpp"
#include "cmd/restore-plan.hpp"

namespace cli {

namespace {

using platform::Result;

// A running node holds its lock for the milliseconds of one commit.
constexpr int kBusyTimeoutMs = 10'000;
// Skipped rows and integrity messages listed before "... and N more".
constexpr size_t kListedLines = 10;
// Columns of a stored value shown in a reason.
constexpr size_t kShownValueWidth = 40;

// ID order carries meaning: a later row replaces an earlier one of the same UUID, the last
// convertible row counts as the newest block, and the merge in checkLinks needs ascending IDs.
constexpr const char* kSelectRows =
    "SELECT ID, Timestamp, MinerAddress, UUID, Height, ParentUUID, Transactions FROM backup "
    "ORDER BY ID;";
// These values index both the columns of kSelectRows and kColumnNames, so all three must keep the
// same order.
enum Column { kID, kTimestamp, kMinerAddress, kUUID, kHeight, kParentUUID, kTransactions };
constexpr const char* kColumnNames[] = {"ID",     "Timestamp",  "MinerAddress", "UUID",
                                        "Height", "ParentUUID", "Transactions"};

// One read-only connection, closed when it goes out of scope.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  // SQLite usually hands out a connection even when opening fails, so it is closed in that case
  // too; closing null does nothing. sqlite3_close refuses while statements are open, which is why
  // the statements live inside helpers that return before the file goes out of scope.
  ~ReadOnlyFile() { sqlite3_close(db_); }

  sqlite3** out() { return &db_; }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The error of the connection's last failed call, for the file at `path`.
platform::Error fileError(sqlite3* db, const std::string& path) {
  // Read first, since another call on the connection may replace the code. The low byte of an
  // extended code is its primary code: SQLITE_READONLY_ROLLBACK is 776, and 776 & 0xff is 8, plain
  // SQLITE_READONLY. That is why the cut-short commit is tested on the full code, before the
  // switch masks it.
  int code = sqlite3_extended_errcode(db);
  std::string name = Printable(path);
  if (code == SQLITE_READONLY_ROLLBACK) {
    return platform::Unavailable(fmt::format(
        "{0}: a commit was cut short and its journal ({0}-journal) is still there; a read-only "
        "check cannot roll it back.\nLet the node open the file first (its restore rolls the "
        "commit back), or copy both files into another directory, open the copy once with "
        "sqlite3 (which rolls it back) and check the copy.",
        name));
  }
  switch (code & 0xff) {
    case SQLITE_NOTADB:
      return platform::Corruption(fmt::format("{} is not an SQLite database", name));
    case SQLITE_CORRUPT:
      return platform::Corruption(fmt::format("{} is damaged: {}", name, sqlite3_errmsg(db)));
    case SQLITE_BUSY:
      return platform::Unavailable(fmt::format("{}: another connection held its lock for {} s: {}",
                                               name, kBusyTimeoutMs / 1000, sqlite3_errmsg(db)));
    case SQLITE_CANTOPEN:
      return platform::IOError(
          fmt::format("cannot open {}: {}", name, std::strerror(sqlite3_system_errno(db))));
    default:
      return platform::IOError(fmt::format("{}: {}", name, sqlite3_errmsg(db)));
  }
}

// A stored value as a reason shows it: quoted, harmless, cut short.
std::string shownValue(sqlite3_stmt* stmt, int column) {
  // The text is fetched before its length because sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then tells the length of the converted form. The pointer can be null,
  // which a string_view with a length must not be given.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  std::string_view text(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
  std::string shown = Printable(text);
  // The width is measured after Printable, on what will be shown. The dots come on top of the 40
  // columns.
  if (DisplayWidth(shown) > kShownValueWidth) shown = FitWidth(shown, kShownValueWidth) + "...";
  return fmt::format("\"{}\"", shown);
}


// Takes a stored number as it is and parses anything else as text, which has to be a number from
// its first byte to its last: "12.5" gives 12.5, while "12.5x" and " 12.5" fail. Returns false
// when `out` is not usable.
bool readTimestamp(sqlite3_stmt* stmt, double& out) {
  switch (sqlite3_column_type(stmt, kTimestamp)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      out = sqlite3_column_double(stmt, kTimestamp);
      break;
    default: {
      std::string_view text = backup_db::ColumnText(stmt, kTimestamp);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    }
  }
  // from_chars accepts "inf" and "nan", and a stored float can be infinite, so both branches end
  // in this test.
  return std::isfinite(out);
}

// Reads the current row into `block` by the rules of the node's restore
// (backup_db::BackupDB::ReadConvertibleBlocksFromDB). Returns why the row does
// not convert, or nothing. `transactions_partial` tells whether the
// Transactions text did not all decode, which the restore lets pass.
std::optional<std::string> readRow(sqlite3_stmt* stmt, blockchain::Block& block,
                                   bool& transactions_partial) {
  // The types of all columns are looked at before any value is read as text, because SQLite leaves
  // sqlite3_column_type undefined after a conversion. ID is left out; readRows fetches it itself.
  for (int column = kTimestamp; column <= kTransactions; ++column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
      return fmt::format("{} is NULL", kColumnNames[column]);
  }
  auto unconvertible = [&](int column) {
    return fmt::format("{} {} does not convert", kColumnNames[column], shownValue(stmt, column));
  };
  // The columns are tried in order and the first that fails gives the reason. `block` is then only
  // partly filled, and readRows drops it.
  if (!readTimestamp(stmt, block.Timestamp)) return unconvertible(kTimestamp);
  block.MinerAddress.assign(backup_db::ColumnText(stmt, kMinerAddress));
  if (!backup_db::ParseUnsigned(backup_db::ColumnText(stmt, kUUID), block.UUID)) return unconvertible(kUUID);
  if (!backup_db::ParseUnsigned(backup_db::ColumnText(stmt, kHeight), block.Height)) return unconvertible(kHeight);
  if (!backup_db::ParseUnsigned(backup_db::ColumnText(stmt, kParentUUID), block.ParentUUID))
    return unconvertible(kParentUUID);
  transactions_partial = !blockchain::GetTransactions(backup_db::ColumnText(stmt, kTransactions), block).ok();
  return std::nullopt;
}

// The rows as the restore reads them, and what the check needs beside.
struct ReadRows {
  // The two vectors run in parallel: in the functions below, a `row` of type size_t is an index
  // into both, and block_row_ids turns it into the ID that the report shows.
  std::vector<blockchain::Block> blocks;  // the rows that convert, in row order
  std::vector<int64_t> block_row_ids;     // the ID of each
  std::vector<BackupCheck::SkippedRow> unconvertible;
  // UUIDs read from rows that do not convert otherwise, with the row's ID.
  boost::unordered_flat_map<uint64_t, int64_t> unconvertible_uuids;
};

Result<ReadRows> readRows(sqlite3* db, const std::string& path, BackupCheck& check) {
  backup_db::Statement select;
  if (sqlite3_prepare_v2(db, kSelectRows, -1, select.out(), nullptr) != SQLITE_OK) {
    // The caller has already found a table named backup, so a plain SQL error at this point comes
    // from its shape, such as a column that is not there. Other codes concern the file and go to
    // fileError.
    if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_ERROR) {
      return platform::Corruption(fmt::format("{}: its backup table is not a node's: {}",
                                              Printable(path), sqlite3_errmsg(db)));
    }
    return fileError(db, path);
  }
  ReadRows read;
  for (;;) {
    int rc = sqlite3_step(select.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fileError(db, path);
    // Counted before the row is judged, so Rows covers convertible and unconvertible rows alike.
    ++check.Rows;
    int64_t id = sqlite3_column_int64(select.get(), kID);
    blockchain::Block block;
    bool partial = false;
    if (auto why = readRow(select.get(), block, partial)) {
      read.unconvertible.push_back({id, std::move(*why)});
      // The row may have failed over another column while its UUID is readable. Remembering the
      // UUID lets a child's reason name this row instead of saying that the parent is not in the
      // file.
      uint64_t uuid = 0;
      if (backup_db::ParseUnsigned(backup_db::ColumnText(select.get(), kUUID), uuid))
        read.unconvertible_uuids.insert_or_assign(uuid, id);
      // Skipping both push_backs below keeps blocks and block_row_ids the same length.
      continue;
    }
    if (partial) ++check.PartialTransactionRows;
    read.blocks.push_back(std::move(block));
    read.block_row_ids.push_back(id);
  }
  return read;
}

// Tells why rows do not link down to the genesis block, by the rules of
// cmd::planRestore, which decides which rows do.
class LinkReasons {
 public:
  // Keeps references to both arguments, so they must outlive this object and stay unchanged.
  // last_row_of holds indexes into read.blocks.
  LinkReasons(const ReadRows& read, const boost::unordered_flat_map<uint64_t, size_t>& last_row_of)
      : read_(read), last_row_of_(last_row_of), root_(read.blocks.size(), kUnknown) {}

  // Why the block of `row`, the last row of its UUID, does not link.
  std::string Of(size_t row) {
    // The row must be one that the plan left out. Only then does the walk end at a row with a
    // reason, which the dereference below relies on.
    size_t root = rootOf(row);
    std::string why = *direct(root);
    if (root == row) return why;
    const blockchain::Block& block = read_.blocks[root];
    return fmt::format("its ancestor at height {} (row {}): {}", block.Height,
                       read_.block_row_ids[root], why);
  }

 private:
  static constexpr size_t kUnknown = SIZE_MAX;

  // Why `row` does not link on its own account; nothing when its parent is
  // there at the height below and the fault lies further down.
  std::optional<std::string> direct(size_t row) const {
    const blockchain::Block& block = read_.blocks[row];
    if (block.UUID == 0) {
      return fmt::format("UUID 0 is the genesis block's, but height {} and parent UUID {}",
                         block.Height, block.ParentUUID);
    }
    // Height 1 is not tested here: a row at height 1 with parent UUID 0 links, so asking about it
    // would give a false reason.
    if (block.ParentUUID == 0) {
      return fmt::format("parent UUID 0 belongs at height 1, not at height {}", block.Height);
    }
    auto parent = last_row_of_.find(block.ParentUUID);
    if (parent == last_row_of_.end()) {
      auto bad = read_.unconvertible_uuids.find(block.ParentUUID);
      if (bad != read_.unconvertible_uuids.end()) {
        return fmt::format("parent UUID {} is only in row {}, which does not convert",
                           block.ParentUUID, bad->second);
      }
      return fmt::format("parent UUID {} is not in the file", block.ParentUUID);
    }
    const blockchain::Block& parent_block = read_.blocks[parent->second];
    // Added in 64 bits: a parent at height 4294967295 gives 4294967296, which no 32-bit height
    // equals, where a 32-bit sum would wrap to 0 and accept a child at height 0.
    if (uint64_t{parent_block.Height} + 1 != block.Height) {
      return fmt::format("height {} does not follow its parent's, {} (row {})", block.Height,
                         parent_block.Height, read_.block_row_ids[parent->second]);
    }
    return std::nullopt;
  }

  // The first row at or below `row` with a reason of its own. Heights fall by
  // one at every step down, so the walk ends; each row is walked once.
  size_t rootOf(size_t row) {
    // Suppose heights 5, 4 and 3 follow each other and the parent of 3 is not in the file.
    // Starting at 5, the path collects 5 and 4, the walk stops at 3, and all three get 3 as their
    // root. A later question about a height 6 on top steps once to 5, finds its root known and
    // takes 3 from there.
    std::vector<size_t> path;
    size_t current = row;
    while (root_[current] == kUnknown && !direct(current)) {
      path.push_back(current);
      // at() finds the parent: direct returns nothing only after it has looked the parent up and
      // matched its height.
      current = last_row_of_.at(read_.blocks[current].ParentUUID);
    }
    size_t root = root_[current] == kUnknown ? current : root_[current];
    root_[current] = root;
    for (size_t on_path : path) root_[on_path] = root;
    return root;
  }

  const ReadRows& read_;
  const boost::unordered_flat_map<uint64_t, size_t>& last_row_of_;
  std::vector<size_t> root_;
};

void checkLinks(const ReadRows& read, BackupCheck& check) {
  const auto& blocks = read.blocks;
  boost::unordered_flat_map<uint64_t, size_t> last_row_of;
  // Going upwards lets a later row overwrite an earlier one, so each UUID ends with the index of
  // its last row.
  for (size_t i = 0; i < blocks.size(); ++i) last_row_of.insert_or_assign(blocks[i].UUID, i);
  check.DistinctBlocks = last_row_of.size();

  cmd::RestorePlan plan = cmd::planRestore(blocks);
  std::vector<bool> stored(blocks.size(), false);
  // The plan names rows by their index in `blocks`; the flags make the look-ups below constant in
  // time.
  for (size_t row : plan.store) stored[row] = true;
  auto checked = [&](size_t row) {
    return CheckedBlock{read.block_row_ids[row], blocks[row].Height, blocks[row].UUID};
  };

  LinkReasons reasons(read, last_row_of);
  std::vector<BackupCheck::SkippedRow> unlinked;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The last row of a UUID decides for all of them. If rows 0 and 2 share a UUID and row 2 is
    // stored, row 0 counts as replaced. If row 2 is not stored, both are skipped: row 2 with its
    // own reason, row 0 with a pointer to row 2.
    size_t last = last_row_of.at(blocks[i].UUID);
    if (stored[last]) {
      if (last != i) ++check.ReplacedRows;
      continue;
    }
    std::string why = last == i ? reasons.Of(i)
                                : fmt::format("a later row of its UUID, row {}, does not link",
                                              read.block_row_ids[last]);
    unlinked.push_back({read.block_row_ids[i], std::move(why)});
  }

  // Both lists are in row order; the report gives them as one.
  check.Skipped.reserve(read.unconvertible.size() + unlinked.size());
  // std::merge needs both inputs sorted by RowID. They are, because the rows were read in ID order
  // and each list was filled in that order.
  std::merge(read.unconvertible.begin(), read.unconvertible.end(), unlinked.begin(), unlinked.end(),
             std::back_inserter(check.Skipped),
             [](const auto& a, const auto& b) { return a.RowID < b.RowID; });

  // Leaving only after the merge keeps the skipped rows in the report when no row converts; Newest
  // and Head then stay unset.
  if (blocks.empty()) return;
  // Newest means last in the file, not greatest in height. Being the last convertible row, it is
  // also the last of its UUID, as Of requires. An unconvertible row after it shows up only among
  // the skipped ones.
  size_t newest = blocks.size() - 1;
  check.Newest = checked(newest);
  if (!stored[newest]) check.NewestBroken = reasons.Of(newest);
  if (plan.head) check.Head = checked(*plan.head);
}

Result<bool> hasBackupTable(sqlite3* db, const std::string& path) {
  // SQLite reads the file only when a query needs it, so a file that is not a database usually
  // shows itself here and not when it is opened. The count yields one row even when it is 0, so
  // any other result of the step is an error.
  backup_db::Statement query;
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                         "name = 'backup';",
                         -1, query.out(), nullptr) != SQLITE_OK ||
      sqlite3_step(query.get()) != SQLITE_ROW) {
    return fileError(db, path);
  }
  return sqlite3_column_int64(query.get(), 0) > 0;
}

Result<std::vector<std::string>> integrityCheck(sqlite3* db, const std::string& path) {
  backup_db::Statement query;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, query.out(), nullptr) != SQLITE_OK)
    return fileError(db, path);
  std::vector<std::string> lines;
  // A sound file yields the single row "ok", and a damaged one yields a row for each problem
  // found. Damage is thus a normal answer here, while an error means that the check itself could
  // not run.
  for (;;) {
    int rc = sqlite3_step(query.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fileError(db, path);
    lines.push_back(Printable(backup_db::ColumnText(query.get(), 0)));
  }
  return lines;
}

std::string describe(const CheckedBlock& block) {
  return fmt::format("height {}, UUID {}, row {}", block.Height, block.UUID, block.RowID);
}

// Adds `lines` under a heading row, at most kListedLines of them.
template <class Line>
void addListed(Table& table, const std::vector<Line>& lines, auto cells) {
  // With 13 lines this adds 10 rows and then "... and 3 more"; with exactly 10 there is no closing
  // row.
  for (size_t i = 0; i < lines.size() && i < kListedLines; ++i) table.AddRow(cells(lines[i]));
  if (lines.size() > kListedLines)
    table.AddRow({"", fmt::format("... and {} more", lines.size() - kListedLines)});
}

}  // namespace

Result<BackupCheck> CheckBackupFile(const std::string& path) {
  ReadOnlyFile file;
  // With the read-only flag alone, SQLite does not create a file that is not there but reports an
  // error. A null handle means that not even the connection could be allocated, so fileError has
  // nothing to ask.
  if (sqlite3_open_v2(path.c_str(), file.out(), SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    if (file.get() == nullptr) return platform::IOError("out of memory");
    return fileError(file.get(), path);
  }
  sqlite3_extended_result_codes(file.get(), 1);
  // Set before the first query, because each read may meet the lock of a running node. SQLite then
  // retries for that long before it gives SQLITE_BUSY.
  sqlite3_busy_timeout(file.get(), kBusyTimeoutMs);

  BackupCheck check;
  auto has_table = hasBackupTable(file.get(), path);
  if (!has_table.ok()) return has_table.error();
  check.HasTable = *has_table;
  // A file without the table is no error: the counts stay 0, the integrity check still runs, and
  // the report says that there is no block to restore.
  if (check.HasTable) {
    auto read = readRows(file.get(), path, check);
    if (!read.ok()) return read.error();
    checkLinks(*read, check);
  }
  auto integrity = integrityCheck(file.get(), path);
  if (!integrity.ok()) return integrity.error();
  check.Integrity = std::move(*integrity);
  return check;
}

std::string FormatBackupCheck(const BackupCheck& check) {
  Table table({"rows", check.HasTable ? std::to_string(check.Rows)
                                      : std::string("0 (the file has no backup table)")});
  table.AddRow({"distinct blocks", std::to_string(check.DistinctBlocks)});
  if (check.ReplacedRows > 0) {
    table.AddRow({"replaced rows",
                  fmt::format("{} (a later row of the same UUID counts)", check.ReplacedRows)});
  }
  if (check.PartialTransactionRows > 0) {
    table.AddRow({"partial transactions",
                  fmt::format("{} rows whose Transactions do not all decode (a restore keeps "
                              "what does)",
                              check.PartialTransactionRows)});
  }
  table.AddRow({"newest block", check.Newest ? describe(*check.Newest) : "none"});
  if (check.Newest) {
    table.AddRow({"its ancestors", check.NewestBroken.empty()
                                       ? "all present down to the genesis block"
                                       : "not all present: " + check.NewestBroken});
  }
  std::string head = "none: the node would start from the genesis block alone";
  if (check.Head && check.NewestBroken.empty()) {
    head = "the newest block";
  } else if (check.Head) {
    head = describe(*check.Head) + ", the highest block that links down to the genesis block";
  }
  table.AddRow({"restore takes as head", head});
  table.AddRow({"rows a restore skips", std::to_string(check.Skipped.size())});
  addListed(table, check.Skipped, [](const BackupCheck::SkippedRow& skipped) {
    return std::vector<std::string>{fmt::format("  row {}", skipped.RowID), skipped.Reason};
  });
  if (check.Integrity.empty()) {
    table.AddRow({"integrity check", "no answer"});
  } else {
    table.AddRow({"integrity check", check.Integrity.front()});
    // The first line already stands beside the heading, so the list takes the rest. The branch
    // guarantees at least one line, which makes begin() + 1 valid.
    std::vector<std::string> more(check.Integrity.begin() + 1, check.Integrity.end());
    addListed(table, more, [](const std::string& line) {
      return std::vector<std::string>{"", line};
    });
  }

  std::vector<std::string> faults;
  if (!check.Newest) faults.push_back("no block to restore");
  if (!check.NewestBroken.empty()) faults.push_back("the newest block's ancestors are missing");
  // The whole list is compared, so an empty answer or a second line fails as well as a first line
  // other than "ok".
  if (check.Integrity != std::vector<std::string>{"ok"})
    faults.push_back("the integrity check failed");
  std::string result = "ok";
  // The first fault replaces "ok" and later ones are appended, as in "FAILED: no block to restore;
  // the integrity check failed".
  for (size_t i = 0; i < faults.size(); ++i)
    result = (i == 0 ? "FAILED: " : result + "; ") + faults[i];
  table.AddRow({"result", result});
  return table.Render();
}

// A file that cannot be checked gives only an error on stderr, while a check that ran prints its
// full report even when it did not pass. Both cases exit with kExitFailed. The status comes from
// Passed, not from the result line, which FormatBackupCheck works out by itself.
int RunBackupCheck(const std::string& path) {
  auto check = CheckBackupFile(path);
  if (!check.ok()) {
    fmt::print(stderr, "{}\n", check.error().message);
    return kExitFailed;
  }
  fmt::print("{}", FormatBackupCheck(*check));
  return check->Passed() ? kExitOk : kExitFailed;
}

}  // namespace cli
