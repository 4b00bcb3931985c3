// `vorneth-cli backup check FILE` on small backup files, each showing one way a
// file can be: its report, its exit status, and that the file is left exactly
// as it was.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>

#include "backup_db/backup_db.hpp"
#include "tests/support/node-process.hpp"
#include "tests/support/run-program.hpp"
#include "tests/support/sqlite-file.hpp"
#include "tests/support/temp-dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::ProgramRun;
using testing_support::SqliteFile;
using testing_support::TempDir;

// The check runs as a separate process, so a test sees what an operator would: exit status,
// standard output and standard error, held in one ProgramRun.
ProgramRun CheckFile(const std::string& path) {
  return testing_support::RunProgram({VORNETH_CLI_BINARY, "backup", "check", path});
}

// Binary mode and stream buffer iterators keep the bytes as they are, whitespace and newlines
// included, which comparing database files needs. A file that cannot be opened reads as an empty
// string.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of `dir` with its bytes.
std::map<std::string, std::string> Contents(const std::filesystem::path& dir) {
  // Keyed by bare file name, so comparing two of these maps shows an added, removed or changed
  // file, whatever order the directory is listed in. Subdirectories are not descended into.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename()] = Slurp(entry.path());
  return files;
}

// The row of the block at `height` on a test chain: the genesis block has
// UUID 0, the block at height h UUID 1000 + h.
std::string Row(uint32_t height) {
  // Height 0 gives UUID 0 and parent 0, height 1 gives 1001 and parent 0, height 2 gives 1002 and
  // parent 1001. Height 1 needs its own case for the parent because 999 + 1 = 1000 is the UUID of
  // no block here.
  uint64_t uuid = height == 0 ? 0 : 1000 + height;
  uint64_t parent = height <= 1 ? 0 : 999 + height;
  // The order of values must match the column list in Rows. UUID, height and parent are quoted, so
  // they go in as text, which is what lets other cases put 'two' in the Height column.
  return fmt::format("(1797485605.5, 'node1-7', '{}', '{}', '{}', 'null')", uuid, height, parent);
}

// Appends the rows of the given heights, in that order, to a node's table.
std::string Rows(std::initializer_list<uint32_t> heights) {
  std::string sql;
  // One INSERT for each height, so the order of the list decides the row numbers in the report,
  // and repeats are kept: {0, 1, 2, 1, 2, 3} makes six rows, where rows 4 and 5 write heights 1
  // and 2 again.
  for (uint32_t height : heights) {
    sql +=
        "INSERT INTO backup (Timestamp, MinerAddress, UUID, Height, ParentUUID, "
        "Transactions) VALUES " +
        Row(height) + ";";
  }
  return sql;
}

// A database file made of `sql`, starting with the node's table.
std::function<void(const std::string&)> Database(std::string sql) {
  // Captured by value, because the returned function runs after the parameter is gone. It returns
  // void, as ASSERT_EQ requires of the function it stands in; a failure there ends this function
  // but not the test that called it.
  return [sql](const std::string& path) {
    SqliteFile file(path);
    // Exec's result is compared with the empty string, so an SQL error shows up as text in the
    // failure message.
    ASSERT_EQ(file.Exec(backup_db::kCreateTableStatement + sql), "");
  };
}

// Keys of an index on the table changed behind SQLite's back (UUID 1001 becomes
// 7007 there): every row still reads, and the integrity check finds the index
// wrong.
void DamagedIndex(const std::string& path) {
  // The index is created after the rows, so it is filled from them and starts out correct; the
  // damage comes afterwards.
  Database(Rows({0, 1, 2}) + "CREATE INDEX uuid_index ON backup (UUID);")(path);
  int page = 0, page_size = 0;
  {
    // This block ends the use of the database before its bytes are read and rewritten below. The
    // root page found here holds the whole index, since three short keys fit in one page.
    SqliteFile file(path);
    page =
        std::stoi(file.QueryText("SELECT rootpage FROM sqlite_master WHERE name = 'uuid_index'"));
    page_size = std::stoi(file.QueryText("PRAGMA page_size"));
  }
  std::string bytes = Slurp(path);
  // SQLite counts pages from 1, so page 3 of a file with 4096-byte pages starts at byte 8192. The
  // first 100 bytes are left alone because the page header and cell pointers sit there, while the
  // entries fill the page from its end. UUID 1002 becomes 7002, but the genesis block's "0" has no
  // '1' to change, which is why the expected report names rows 2 and 3 and not row 1.
  for (size_t i = size_t(page - 1) * page_size + 100; i < size_t(page) * page_size; ++i) {
    if (bytes[i] == '1') bytes[i] = '7';
  }
  // Nothing was inserted or removed, so the file keeps its length and page layout. The temporary
  // stream closes at the end of the statement, so the bytes are written out before the check runs.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One file and what the check must say about it: make writes the file at the path it is given, and
// the rest is compared with the finished process.
struct Case {
  std::string name;
  std::function<void(const std::string&)> make;
  int exit_status;
  std::string out;  // the whole report; for a file that cannot be read, empty
  // An '@' stands for the file's path, which is not known until the temporary directory exists.
  std::string err;
};

// The exit status follows the newest block and the integrity check, not the number of skipped
// rows: four rows off the chain are skipped and the check still exits with 0, while one missing
// ancestor of the newest block makes it 1.
TEST(BackupCheckTest, ReportsWhatARestoreWouldMakeOfTheFile) {
  // The numbers follow from the rows. With heights 0, 1, 2, 4, 5 no row has UUID 1003, so block 4
  // does not link, block 5 hangs on block 4, and the head falls back to height 2. In the case of
  // bad rows off the chain, rows 1 and 5 share UUID 0 and the later one counts; row 3 does not
  // convert, so six rows leave four distinct blocks: 0, 1001, 78 and 1002.
  const std::vector<Case> cases = {
      {"an empty file", [](const std::string& path) { std::ofstream{path}; }, 1,
       "rows                   0 (the file has no backup table)\n"
       "distinct blocks        0\n"
       "newest block           none\n"
       "restore takes as head  none: the node would start from the genesis block alone\n"
       "rows a restore skips   0\n"
       "integrity check        ok\n"
       "result                 FAILED: no block to restore\n",
       ""},
      {"an empty table", Database(""), 1,
       "rows                   0\n"
       "distinct blocks        0\n"
       "newest block           none\n"
       "restore takes as head  none: the node would start from the genesis block alone\n"
       "rows a restore skips   0\n"
       "integrity check        ok\n"
       "result                 FAILED: no block to restore\n",
       ""},
      {"the genesis block alone", Database(Rows({0})), 0,
       "rows                   1\n"
       "distinct blocks        1\n"
       "newest block           height 0, UUID 0, row 1\n"
       "its ancestors          all present down to the genesis block\n"
       "restore takes as head  the newest block\n"
       "rows a restore skips   0\n"
       "integrity check        ok\n"
       "result                 ok\n",
       ""},
      {"a clean chain", Database(Rows({0, 1, 2, 3})), 0,
       "rows                   4\n"
       "distinct blocks        4\n"
       "newest block           height 3, UUID 1003, row 4\n"
       "its ancestors          all present down to the genesis block\n"
       "restore takes as head  the newest block\n"
       "rows a restore skips   0\n"
       "integrity check        ok\n"
       "result                 ok\n",
       ""},
      {"a gap below the newest block", Database(Rows({0, 1, 2, 4, 5})), 1,
       "rows                   5\n"
       "distinct blocks        5\n"
       "newest block           height 5, UUID 1005, row 5\n"
       "its ancestors          not all present: its ancestor at height 4 (row 4): parent UUID "
       "1003 is not in the file\n"
       "restore takes as head  height 2, UUID 1002, row 3, the highest block that links down to "
       "the genesis block\n"
       "rows a restore skips   2\n"
       "  row 4                parent UUID 1003 is not in the file\n"
       "  row 5                its ancestor at height 4 (row 4): parent UUID 1003 is not in the "
       "file\n"
       "integrity check        ok\n"
       "result                 FAILED: the newest block's ancestors are missing\n",
       ""},
      // A node that restarts from a restored chain writes its blocks again.
      {"blocks written twice", Database(Rows({0, 1, 2, 1, 2, 3})), 0,
       "rows                   6\n"
       "distinct blocks        4\n"
       "replaced rows          2 (a later row of the same UUID counts)\n"
       "newest block           height 3, UUID 1003, row 6\n"
       "its ancestors          all present down to the genesis block\n"
       "restore takes as head  the newest block\n"
       "rows a restore skips   0\n"
       "integrity check        ok\n"
       "result                 ok\n",
       ""},
      {"a bad row on the chain",
       Database(Rows({0, 1}) +
                "INSERT INTO backup (Timestamp, MinerAddress, UUID, Height, ParentUUID, "
                "Transactions) VALUES (1.5, 'm', '1002', 'two', '1001', 'null');" +
                Rows({3})),
       1,
       "rows                   4\n"
       "distinct blocks        3\n"
       "newest block           height 3, UUID 1003, row 4\n"
       "its ancestors          not all present: parent UUID 1002 is only in row 3, which does "
       "not convert\n"
       "restore takes as head  height 1, UUID 1001, row 2, the highest block that links down to "
       "the genesis block\n"
       "rows a restore skips   2\n"
       "  row 3                Height \"two\" does not convert\n"
       "  row 4                parent UUID 1002 is only in row 3, which does not convert\n"
       "integrity check        ok\n"
       "result                 FAILED: the newest block's ancestors are missing\n",
       ""},
      // Rows off the chain cost only themselves.
      {"bad rows off the chain",
       Database(Rows({0, 1}) +
                "INSERT INTO backup (Timestamp, MinerAddress, UUID, Height, ParentUUID, "
                "Transactions) VALUES (NULL, 'm', '77', '1', '0', 'null'), "
                "(1.5, 'm', '78', '9', '0', 'null'), "
                "(1.5, 'm', '0', '3', '1001', 'null');" +
                Rows({2})),
       0,
       "rows                   6\n"
       "distinct blocks        4\n"
       "newest block           height 2, UUID 1002, row 6\n"
       "its ancestors          all present down to the genesis block\n"
       "restore takes as head  the newest block\n"
       "rows a restore skips   4\n"
       "  row 1                a later row of its UUID, row 5, does not link\n"
       "  row 3                Timestamp is NULL\n"
       "  row 4                parent UUID 0 belongs at height 1, not at height 9\n"
       "  row 5                UUID 0 is the genesis block's, but height 3 and parent UUID 1001\n"
       "integrity check        ok\n"
       "result                 ok\n",
       ""},
      {"a damaged index", DamagedIndex, 1,
       "rows                   3\n"
       "distinct blocks        3\n"
       "newest block           height 2, UUID 1002, row 3\n"
       "its ancestors          all present down to the genesis block\n"
       "restore takes as head  the newest block\n"
       "rows a restore skips   0\n"
       "integrity check        row 2 missing from index uuid_index\n"
       "                       row 3 missing from index uuid_index\n"
       "result                 FAILED: the integrity check failed\n",
       ""},
      {"a file that is not a database",
       [](const std::string& path) { std::ofstream(path) << "blocks, not a database\n"; }, 1, "",
       "@ is not an SQLite database\n"},
      {"a table named backup that is not a node's",
       [](const std::string& path) {
         // The table has the right name but none of the node's columns, so the name alone must not
         // be enough for the check to read it.
         SqliteFile file(path);
         ASSERT_EQ(file.Exec("CREATE TABLE backup (Name TEXT);"), "");
       },
       1, "", "@: its backup table is not a node's: no such column: ID\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a file left by one case cannot turn up in the
    // contents of the next.
    TempDir dir;
    const std::string path = dir / "backup.db";
    c.make(path);
    // Taken after the file is made and before the check runs, so a difference later on can come
    // from the check alone.
    auto before = Contents(dir.path());

    auto run = CheckFile(path);
    EXPECT_EQ(run.ExitStatus, c.exit_status);
    EXPECT_EQ(run.Out, c.out);
    // A copy, because the cases are const. A case without an '@' expects its text as it stands,
    // here the empty string.
    std::string err = c.err;
    if (auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, path);
    EXPECT_EQ(run.Err, err);
    // No byte changed, and no journal or other file appeared beside it.
    EXPECT_EQ(Contents(dir.path()), before);
  }
}

// The file as the node itself writes it, after a stop.
TEST(BackupCheckTest, NodesOwnFilePasses) {
  TempDir dir;
  testing_support::NodeProcess node(dir.path());
  // Waiting for height 3 makes sure the file holds several linked blocks and not just the genesis
  // block. The node's log is printed if it does not get there in time.
  ASSERT_TRUE(node.WaitForHeight(3, 60s)) << node.Log();
  node.Signal(SIGTERM);
  // The node has to be gone before the check, so that no write is under way while the file is
  // read. Status 0 also shows that SIGTERM led to an orderly stop.
  ASSERT_EQ(node.WaitForExit(60s), 0) << node.Log();

  auto run = CheckFile(dir / "backup.db");
  EXPECT_EQ(run.ExitStatus, 0) << run.Err;
  // Every block once, rows numbered from 1: the newest is the last row.
  const std::regex report(
      "rows                   ([0-9]+)\n"
      "distinct blocks        \\1\n"
      "newest block           height [0-9]+, UUID [0-9]+, row \\1\n"
      "its ancestors          all present down to the genesis block\n"
      "restore takes as head  the newest block\n"
      "rows a restore skips   0\n"
      "integrity check        ok\n"
      "result                 ok\n");
  // regex_match has to cover the whole report, so an extra line such as "replaced rows" fails the
  // test. The back-references tie the counts together: 12 rows need 12 distinct blocks and the
  // newest in row 12.
  EXPECT_TRUE(std::regex_match(run.Out, report)) << run.Out;
}

// Opening a database with SQLite's defaults creates a missing file, so a mistyped path could
// otherwise be reported as an empty backup. The last expectation shows that nothing was left in
// the directory.
TEST(BackupCheckTest, MissingFileIsNotCreated) {
  TempDir dir;
  auto run = CheckFile(dir / "backup.db");
  EXPECT_EQ(run.ExitStatus, 1);
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, "cannot open " + (dir / "backup.db") + ": No such file or directory\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A commit cut short leaves a hot journal that only a writer may roll back. The
// pair of files is taken in the middle of a transaction that has already
// written pages into the file.
TEST(BackupCheckTest, HotJournalIsReportedAndLeftAlone) {
  TempDir dir;
  // The transaction runs in "live" and the check in "cut". The copies are needed because closing
  // the live connection rolls its transaction back and removes the journal.
  std::filesystem::create_directory(dir / "live");
  std::filesystem::create_directory(dir / "cut");
  {
    SqliteFile live(dir / "live/backup.db");
    ASSERT_EQ(live.Exec(backup_db::kCreateTableStatement + Rows({0, 1})), "");
    // With a cache of two pages SQLite must write changed pages into the database file before the
    // commit. With a larger cache they could stay in memory, and the copied file would show no
    // half-finished transaction. There is a BEGIN and no COMMIT.
    std::string many = "PRAGMA cache_size = 2; BEGIN;";
    // The rows repeat one block because just their volume matters: 500 of them outgrow the small
    // cache.
    for (int i = 0; i < 500; ++i) many += Rows({2});
    ASSERT_EQ(live.Exec(many), "");
    // Guards the setup: without a journal on disk the copies below would not be the pair this test
    // is about. The copying happens inside this block, while the transaction is still open.
    ASSERT_TRUE(std::filesystem::exists(dir / "live/backup.db-journal"));
    for (const char* name : {"backup.db", "backup.db-journal"})
      std::filesystem::copy_file(dir / ("live/" + std::string(name)),
                                 dir / ("cut/" + std::string(name)));
  }
  const std::string path = dir / "cut/backup.db";
  auto before = Contents(dir / "cut");

  auto run = CheckFile(path);
  EXPECT_EQ(run.ExitStatus, 1);
  EXPECT_EQ(run.Out, "");
  // Substrings, because the message says more than is fixed here. The journal's path is the
  // database path with "-journal" added, as SQLite names it.
  EXPECT_THAT(run.Err, HasSubstr(path + ": a commit was cut short and its journal (" + path +
                                 "-journal) is still there"));
  EXPECT_THAT(run.Err, HasSubstr("Let the node open the file first"));
  // A rollback would change the database and remove the journal, and either would show in this
  // comparison.
  EXPECT_EQ(Contents(dir / "cut"), before);
}

// Status 2 marks a command line that cannot be used, as opposed to status 1 for a file that fails
// the check or cannot be read.
TEST(BackupCheckTest, CommandLine) {
  // err is the middle of the message; the program name before it and the hint after it are the
  // same for all cases and are added in the loop.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The options are tried both before and after the command, and are refused in either place.
  for (const auto& c : std::vector<Case>{
           {{"backup"}, "usage: vorneth-cli backup check FILE"},
           {{"backup", "check"}, "usage: vorneth-cli backup check FILE"},
           {{"backup", "check", ""}, "FILE is empty"},
           {{"--json", "backup", "check", "f"},
            "backup check reads a file; --node and --json do not apply"},
           {{"backup", "check", "f", "--node", "h"},
            "backup check reads a file; --node and --json do not apply"},
       }) {
    std::vector<std::string> args{VORNETH_CLI_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = testing_support::RunProgram(args);
    EXPECT_EQ(run.ExitStatus, 2) << c.err;
    EXPECT_EQ(run.Err, "vorneth-cli: " + c.err + "\n(vorneth-cli --help lists the commands)\n");
  }
  // Help that was asked for goes to standard output with status 0, unlike the usage errors above.
  auto help = testing_support::RunProgram({VORNETH_CLI_BINARY, "backup", "--help"});
  EXPECT_EQ(help.ExitStatus, 0);
  EXPECT_THAT(help.Out, HasSubstr("usage: vorneth-cli backup check FILE\n"));
  // The help has to name a way to copy the database through sqlite3 itself.
  EXPECT_THAT(help.Out, HasSubstr("sqlite3 backup.db '.backup copy.db'"));
}

}  // namespace
