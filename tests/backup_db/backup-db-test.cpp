/*
 * Writes blocks through BackupDB into a SQLite file in a temporary directory and checks both sides
 * of the trip: the exact text in the columns, seen through a separate SqliteFile connection, and
 * the blocks that come back. Other tests go the other way, planting rows with raw SQL and then
 * reading them through BackupDB, to fix which damage fails a read and which is tolerated. The rest
 * cover progress reports, rollback and files that cannot serve as a database. The helpers build
 * immutable blocks and open the same file name in each directory, so both kinds of connection meet
 * on one file.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <span>

#include "backup_db/backup_db.hpp"
#include "blockchain/json-forms.hpp"
#include "tests/support/sqlite-file.hpp"
#include "tests/support/temp-dir.hpp"

namespace {

using backup_db::BackupDB;
using blockchain::Block;
using blockchain::BlockPtr;
using testing_support::SqliteFile;
using testing_support::TempDir;

// The timestamp is a half second plus the height, which a double holds exactly, so blocks can be
// compared with == after a trip through the REAL column. HasTransactions keeps its default, and
// such a block is stored with the text null for its transactions.
BlockPtr makeBlock(uint64_t uuid, uint32_t height, uint64_t parent_uuid) {
  Block block;
  block.Timestamp = 1765700000.5 + height;
  block.MinerAddress = "alpha-517";
  block.UUID = uuid;
  block.Height = height;
  block.ParentUUID = parent_uuid;
  return std::make_shared<const Block>(std::move(block));
}

// Works on a copy because a BlockPtr points to a const block. Setting the flag even for an empty
// list is what separates a stored [] from a stored null.
BlockPtr withTransactions(BlockPtr block, std::vector<blockchain::Transaction> txs) {
  Block copy = *block;
  copy.HasTransactions = true;
  copy.Transactions = std::move(txs);
  return std::make_shared<const Block>(std::move(copy));
}

BackupDB open(const TempDir& tmp) { return std::move(BackupDB::New(tmp / "backup.db").value()); }

TEST(BackupDBTest, NewCreatesNoTableAndReadCreatesTheExactOne) {
  TempDir tmp;
  BackupDB db = open(tmp);
  // Opening the file has not made the table, so this query reports SQLite's own message. The read
  // further down creates the table and then finds it empty.
  auto last = db.GetLastBlockUUID();
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message, "no such table: backup");

  auto blocks = db.ReadBlocksFromDB();
  ASSERT_TRUE(blocks.ok()) << blocks.error().message;
  EXPECT_TRUE(blocks->empty());
  EXPECT_TRUE(db.Close().ok());

  // SQLite keeps the statement as written, with "IF NOT EXISTS" taken out.
  SqliteFile file(tmp / "backup.db");
  // The comparison covers tabs and line breaks too, so even a change of layout in the CREATE
  // statement fails here.
  EXPECT_EQ(file.QueryText("SELECT sql FROM sqlite_master WHERE name = 'backup';"),
            "CREATE TABLE backup (\n\t\tID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "\t\tTimestamp REAL,\n\t\tMinerAddress TEXT,\n\t\tUUID TEXT,\n\t\tHeight TEXT,\n"
            "\t\tParentUUID TEXT,\n\t\tTransactions TEXT\n\t)");
}

TEST(BackupDBTest, BatchesAppendRowsThatReadBackInWritingOrder) {
  TempDir tmp;
  // 2^64 - 1 does not fit SQLite's signed 64-bit integers; it survives because the UUID columns
  // are TEXT.
  constexpr uint64_t kMaxUUID = std::numeric_limits<uint64_t>::max();
  BlockPtr genesis = makeBlock(0, 0, 0);
  BlockPtr empty_list = withTransactions(makeBlock(kMaxUUID, 1, 0), {});
  BlockPtr with_txs = withTransactions(makeBlock(7, 4294967295u, kMaxUUID),
                                       {{4294967295u, 0, "a<b>&\"c\""}, {2, 9, ""}});
  {
    // The scope ends the writer's connection before the file is inspected, so what follows sees
    // only what reached the file.
    BackupDB db = open(tmp);
    ASSERT_TRUE(db.WriteBlocksToDB(std::vector{genesis, empty_list}).ok());
    // A block written again gets a row of its own.
    ASSERT_TRUE(db.WriteBlocksToDB(std::vector{empty_list, with_txs}).ok());
    EXPECT_EQ(db.GetLastBlockUUID().value(), 7u);
    ASSERT_TRUE(db.Close().ok());
  }

  SqliteFile file(tmp / "backup.db");
  // Four rows from two batches of two: empty_list went into both and appears twice, so a UUID is
  // not a unique key.
  EXPECT_EQ(file.QueryText("SELECT group_concat(UUID, ' ') FROM backup;"),
            "0 18446744073709551615 18446744073709551615 7");
  EXPECT_EQ(file.QueryText("SELECT group_concat(Transactions, ' ') FROM backup;"),
            "null [] [] "
            R"([{"OwnerID":4294967295,"Nonce":0,"Data":"a\u003cb\u003e\u0026\"c\""},)"
            R"({"OwnerID":2,"Nonce":9,"Data":""}])");
  // Row 4 is with_txs, holding the greatest 32-bit height and the greatest 64-bit parent UUID.
  EXPECT_EQ(file.QueryText("SELECT Height || '/' || ParentUUID FROM backup WHERE ID = 4;"),
            "4294967295/18446744073709551615");
  EXPECT_EQ(file.QueryText("SELECT typeof(Timestamp) FROM backup WHERE ID = 1;"), "real");

  // A fresh connection reads the file, so the blocks cannot come from anything the writer kept in
  // memory.
  BackupDB db = open(tmp);
  auto blocks = db.ReadBlocksFromDB();
  ASSERT_TRUE(blocks.ok()) << blocks.error().message;
  ASSERT_EQ(blocks->size(), 4u);
  EXPECT_EQ((*blocks)[0], *genesis);
  EXPECT_EQ((*blocks)[1], *empty_list);
  EXPECT_EQ((*blocks)[2], *empty_list);
  EXPECT_EQ((*blocks)[3], *with_txs);
}

// Payloads that leave the plain form: each is stored in the writer's exact
// escaped bytes and restored as it was (invalid UTF-8 as U+FFFD).
TEST(BackupDBTest, EscapedPayloadsKeepTheirStoredBytesAndRestore) {
  struct Case {
    std::string data;
    std::string column;    // the stored Transactions text
    std::string restored;  // the Data read back
  };
  const Case cases[] = {
      {"tab\t nl\n bs\\ q\"", R"([{"OwnerID":1,"Nonce":2,"Data":"tab\t nl\n bs\\ q\""}])",
       "tab\t nl\n bs\\ q\""},
      {"\x01\x1f\x7f", "[{\"OwnerID\":1,\"Nonce\":2,\"Data\":\"\\u0001\\u001f\x7f\"}]",
       "\x01\x1f\x7f"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "[{\"OwnerID\":1,\"Nonce\":2,\"Data\":\"caf\xc3\xa9 \\u2028\"}]",
       "caf\xc3\xa9 \xe2\x80\xa8"},
      {"bad \xff", R"([{"OwnerID":1,"Nonce":2,"Data":"bad \ufffd"}])", "bad \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    TempDir tmp;
    BackupDB db = open(tmp);
    ASSERT_TRUE(
        db.WriteBlocksToDB(std::vector{withTransactions(makeBlock(1, 1, 0), {{1, 2, c.data}})})
            .ok());
    // A second connection reads the column while db is still open, so the write must already be
    // committed.
    EXPECT_EQ(SqliteFile(tmp / "backup.db").QueryText("SELECT Transactions FROM backup;"),
              c.column);
    auto blocks = db.ReadBlocksFromDB();
    ASSERT_TRUE(blocks.ok()) << blocks.error().message;
    ASSERT_EQ(blocks->size(), 1u);
    EXPECT_EQ((*blocks)[0].Transactions,
              (std::vector<blockchain::Transaction>{{1, 2, c.restored}}));
  }
}

TEST(BackupDBTest, LastUUIDIsFoundByRowNotByValue) {
  TempDir tmp;
  BackupDB db = open(tmp);
  // As text "9" sorts after "10"; the last row written still wins.
  ASSERT_TRUE(
      db.WriteBlocksToDB(std::vector{makeBlock(9, 9, 0), makeBlock(10, 10, 9), makeBlock(2, 2, 10)})
          .ok());
  // The greatest number is 10 and the greatest text is "9"; 2 is right because it belongs to the
  // row inserted last.
  EXPECT_EQ(db.GetLastBlockUUID().value(), 2u);
}

// An empty table has no last UUID; a stored one that does not read is damage.
TEST(BackupDBTest, LastUUIDErrors) {
  // Each entry is an SQL literal pasted into the INSERT, and the empty one means that no row is
  // inserted. '18446744073709551616' is 2^64, one more than a uint64_t holds. The number 1.5
  // becomes the text "1.5" in the TEXT column, and ' 5' shows that a leading blank is not skipped.
  const char* cases[] = {"", "'abc'", "'-1'", "'18446744073709551616'", "' 5'", "NULL", "1.5"};
  for (const char* value : cases) {
    TempDir tmp;
    {
      SqliteFile file(tmp / "backup.db");
      // Exec gives an empty string on success; anything else would be shown by the failed
      // assertion.
      ASSERT_EQ(file.Exec(backup_db::kCreateTableStatement), "");
      if (*value != '\0') {
        ASSERT_EQ(file.Exec(std::string("INSERT INTO backup (UUID) VALUES (") + value + ");"), "");
      }
    }
    BackupDB db = open(tmp);
    auto last = db.GetLastBlockUUID();
    ASSERT_FALSE(last.ok()) << "stored UUID: " << value;
    // The two kinds of error must stay apart, so that a caller can tell an empty backup from a
    // damaged one.
    if (*value == '\0') {
      EXPECT_TRUE(last.error().IsNotFound()) << last.error().message;
      EXPECT_EQ(last.error().message, "sql: no rows in result set");
    } else {
      EXPECT_TRUE(last.error().IsCorruption()) << "stored UUID: " << value;
    }
  }
}

// What a read hands on as it goes: every block so far, where the result keeps
// it, and a warning before those blocks move, which only a file holding more
// rows than its greatest ID makes them do.
TEST(BackupDBTest, ProgressHandsOnTheBlocksReadSoFarAndWarnsBeforeTheyMove) {
  // Row counts are built from the class's own batch size, so the cases keep their shape when that
  // constant changes.
  constexpr size_t kBatch = BackupDB::kRowsPerProgress;
  struct Case {
    const char* name;
    size_t rows;
    const char* renumber;        // SQL run on the written file, or null
    std::vector<size_t> offers;  // the sizes handed on, 0 for the warning
  };
  // With 2 * kBatch + 5 rows numbered from 1, the greatest ID equals the row count and no warning
  // comes. In the last case the greatest ID promises kBatch + 5 blocks: the first batch fits, the
  // second does not, so the 0 stands between them.
  const Case cases[] = {
      {"rows numbered 1 to N", 2 * kBatch + 5, nullptr, {kBatch, 2 * kBatch, 2 * kBatch + 5}},
      {"fewer rows than a batch", 3, nullptr, {3}},
      // The same rows in the same order, numbered from 1 - kBatch up: the
      // greatest ID is kBatch + 5.
      {"more rows than the greatest ID",
       2 * kBatch + 5,
       "UPDATE backup SET ID = ID - 1000000; UPDATE backup SET ID = ID + 1000000 - kBatch;",
       {kBatch, 0, 2 * kBatch, 2 * kBatch + 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Starts with a genesis block, so the loop adds c.rows - 1 more, each naming the one before it
    // as its parent.
    std::vector<BlockPtr> written{makeBlock(0, 0, 0)};
    for (uint32_t height = 1; written.size() < c.rows; ++height) {
      written.push_back(makeBlock(1000 + height, height, written.back()->UUID));
    }
    {
      BackupDB db = open(tmp);
      ASSERT_TRUE(db.WriteBlocksToDB(written).ok());
    }
    if (c.renumber) {
      // The SQL moves the IDs in two steps because SQLite checks the primary key row by row:
      // taking off kBatch directly could run into an ID still in use. The net change is ID -
      // kBatch, so 1 becomes 1 - kBatch and 2 * kBatch + 5 becomes kBatch + 5. The replacement
      // changes one occurrence of the name, so the SQL may use it once.
      std::string sql = c.renumber;
      sql.replace(sql.find("kBatch"), 6, std::to_string(kBatch));
      ASSERT_EQ(SqliteFile(tmp / "backup.db").Exec(sql), "");
    }
    BackupDB db = open(tmp);
    std::vector<size_t> offers;
    // Where the blocks lay at the last report; null before the first one and after a warning, when
    // no address may be relied on.
    const Block* kept_at = nullptr;
    // An empty span is the warning. A receiver must drop its pointers into earlier spans at that
    // point, as this one does.
    auto read = db.ReadConvertibleBlocksFromDB([&](std::span<const Block> blocks) {
      offers.push_back(blocks.size());
      if (blocks.empty()) {
        kept_at = nullptr;
        return;
      }
      // Blocks handed on stay where they were, in row order.
      if (kept_at != nullptr) {
        EXPECT_EQ(blocks.data(), kept_at);
      }
      kept_at = blocks.data();
      // Samples every 997th block and the last one; the loop after the read compares the whole
      // list.
      for (size_t i = 0; i < blocks.size(); i += 997) EXPECT_EQ(blocks[i], *written[i]);
      EXPECT_EQ(blocks.back(), *written[blocks.size() - 1]);
    });
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(offers, c.offers);
    // The result must hand over the very storage that was reported, so pointers taken from the
    // last report remain good after the read returns.
    EXPECT_EQ(read->blocks.data(), kept_at);
    ASSERT_EQ(read->blocks.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(read->blocks[i], *written[i]) << i;
  }
}

TEST(BackupDBTest, RowThatDoesNotConvertFailsTheWholeRead) {
  struct Case {
    const char* row;  // Timestamp, MinerAddress, UUID, Height, ParentUUID, Transactions
    const char* column;
  };
  // One column is bad in each case. 'soon' stays text because the REAL column cannot turn it into
  // a number, 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past its field's
  // range. An unquoted NULL fails for Transactions where the text 'null' is accepted.
  const Case cases[] = {
      {"'soon', 'm', '1', '1', '0', 'null'", "Timestamp"},
      {"1.5, NULL, '1', '1', '0', 'null'", "MinerAddress"},
      {"1.5, 'm', 'abc', '1', '0', 'null'", "UUID"},
      {"1.5, 'm', '1', '4294967296', '0', 'null'", "Height"},
      {"1.5, 'm', '1', '-1', '0', 'null'", "Height"},
      {"1.5, 'm', '1', '1', '0x10', 'null'", "ParentUUID"},
      {"1.5, 'm', '1', '1', '18446744073709551616', 'null'", "ParentUUID"},
      {"1.5, 'm', '1', '1', '0', NULL", "Transactions"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    {
      SqliteFile file(tmp / "backup.db");
      ASSERT_EQ(file.Exec(backup_db::kCreateTableStatement), "");
      // A good row goes in first, so a read that returned the rows before the bad one would be
      // noticed.
      ASSERT_EQ(file.Exec("INSERT INTO backup (Timestamp, MinerAddress, UUID, Height, ParentUUID, "
                          "Transactions) VALUES (0, 'm', '0', '0', '0', 'null'), (" +
                          std::string(c.row) + ");"),
                "");
    }
    BackupDB db = open(tmp);
    auto blocks = db.ReadBlocksFromDB();
    ASSERT_FALSE(blocks.ok()) << c.row;
    EXPECT_TRUE(blocks.error().IsCorruption()) << c.row;
    // Rows are counted from 1, so the case's row, second in the INSERT, is row 2.
    EXPECT_EQ(blocks.error().message, fmt::format("row 2: column {} does not convert", c.column));
  }
}

// Transactions text that is not JSON does not fail the read, unlike a column that does not
// convert: the block is kept with an empty list.
TEST(BackupDBTest, TransactionsThatDoNotDecodeLeaveWhatDecoded) {
  TempDir tmp;
  {
    SqliteFile file(tmp / "backup.db");
    ASSERT_EQ(file.Exec(backup_db::kCreateTableStatement), "");
    ASSERT_EQ(file.Exec("INSERT INTO backup (Timestamp, MinerAddress, UUID, Height, ParentUUID, "
                        "Transactions) VALUES "
                        "(1, 'm', '1', '1', '0', '{not json'), "
                        "(2, 'm', '2', '2', '1', 'null'), "
                        "(3, 'm', '3', '3', '2', '[{\"OwnerID\":5,\"Nonce\":1,\"Data\":\"x\"}]'), "
                        "(4, 'm', '4', '4', '3', '');"),
              "");
  }
  BackupDB db = open(tmp);
  auto blocks = db.ReadBlocksFromDB();
  ASSERT_TRUE(blocks.ok()) << blocks.error().message;
  ASSERT_EQ(blocks->size(), 4u);
  EXPECT_TRUE((*blocks)[0].Transactions.empty());
  EXPECT_TRUE((*blocks)[1].Transactions.empty());
  EXPECT_FALSE((*blocks)[1].HasTransactions);
  EXPECT_EQ((*blocks)[2].Transactions, (std::vector<blockchain::Transaction>{{5, 1, "x"}}));
  EXPECT_TRUE((*blocks)[3].Transactions.empty());
  // The row with empty Transactions text still brings its other columns.
  EXPECT_EQ((*blocks)[3].Height, 4u);
}

TEST(BackupDBTest, TransactionsReadAsTheJsonDecoderReadsThem) {
  // The writer's own form takes a quicker path than other JSON; both must give
  // what the JSON decoder gives.
  const std::string texts[] = {
      "null",
      "[]",
      R"([{"OwnerID":0,"Nonce":4294967295,"Data":"plain text ~!"}])",
      R"([{"OwnerID":1,"Nonce":2,"Data":""},{"OwnerID":3,"Nonce":4,"Data":"x"}])",
      R"([{"OwnerID":1,"Nonce":2,"Data":"a\u003cb\\\"c"}])",
      R"([{"OwnerID":1,"Nonce":2,"Data":"caf)"
      "\xc3\xa9"
      R"("}])",
      R"([{"OwnerID":1,"Nonce":2,"Data":"bad )"
      "\xff"
      R"("}])",
      R"([{"ownerid":1,"NONCE":2,"Data":"x"}])",
      R"([{"Nonce":2,"OwnerID":1,"Data":"x","Extra":true}])",
      R"([ {"OwnerID":1, "Nonce":2, "Data":"x"} ])",
      R"([{"OwnerID":01,"Nonce":2,"Data":"x"}])",
      R"([{"OwnerID":4294967296,"Nonce":2,"Data":"x"}])",
      R"([{"OwnerID":1,"Nonce":2,"Data":"x"},{"OwnerID":-1,"Nonce":2,"Data":"y"}])",
      R"([{"OwnerID":1,"Nonce":2,"Data":"x"}] trailing)",
      R"([{"OwnerID":1,"Nonce":2,"Data":"x"},])",
      R"([{"OwnerID":1,"Nonce":2,"Data":"x"})",
      R"({"OwnerID":1,"Nonce":2,"Data":"x"})",
      "[null]",
      " null",
      "",
  };
  TempDir tmp;
  {
    SqliteFile file(tmp / "backup.db");
    ASSERT_EQ(file.Exec(backup_db::kCreateTableStatement), "");
    for (const auto& text : texts) {
      std::string quoted;
      // Doubles single quotes, as an SQL string literal requires.
      for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      ASSERT_EQ(file.Exec("INSERT INTO backup (Timestamp, MinerAddress, UUID, Height, ParentUUID, "
                          "Transactions) VALUES (1, 'm', '1', '1', '0', '" +
                          quoted + "');"),
                "");
    }
  }
  BackupDB db = open(tmp);
  auto blocks = db.ReadBlocksFromDB();
  ASSERT_TRUE(blocks.ok()) << blocks.error().message;
  // One block for each text, in row order, lets the index i pair them below.
  ASSERT_EQ(blocks->size(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) {
    // Builds the expected block with the decoder itself, so no outcome is written by hand.
    // NextIsArray is asked before Decode moves past the value, and ExpectEnd runs before
    // malformed() is consulted so that text after the value counts as well.
    Block want;
    platform::JsonDecoder decoder(texts[i], platform::JsonDecoder::AfterMismatch::kKeepDecoding);
    bool is_list = decoder.NextIsArray();
    decoder.Decode(want.Transactions);
    decoder.ExpectEnd();
    if (!decoder.malformed() && is_list) want.HasTransactions = true;
    // Malformed text loses even the elements decoded before the fault, whereas a mere mismatch,
    // such as an OwnerID of -1, keeps what the decoder left.
    if (decoder.malformed()) want.Transactions.clear();
    EXPECT_EQ((*blocks)[i].Transactions, want.Transactions) << texts[i];
    EXPECT_EQ((*blocks)[i].HasTransactions, want.HasTransactions) << texts[i];
  }
}

TEST(BackupDBTest, FailedWriteRollsBackAndReleasesTheFile) {
  TempDir tmp;
  BackupDB db = open(tmp);
  ASSERT_TRUE(db.WriteBlocksToDB(std::vector{makeBlock(0, 0, 0)}).ok());
  SqliteFile other(tmp / "backup.db");
  // The trigger is stored in the file, so it also fires for inserts made through db. RAISE(ABORT)
  // undoes just the failing statement; removing heights 1 and 2 of the same batch takes a rollback
  // of the whole transaction.
  ASSERT_EQ(other.Exec("CREATE TRIGGER refuse BEFORE INSERT ON backup WHEN NEW.Height = '3' "
                       "BEGIN SELECT RAISE(ABORT, 'height 3 refused'); END;"),
            "");

  auto written =
      db.WriteBlocksToDB(std::vector{makeBlock(1, 1, 0), makeBlock(2, 2, 1), makeBlock(3, 3, 2)});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "height 3 refused");
  // The one row left is the genesis block written before the trigger existed.
  EXPECT_EQ(other.QueryText("SELECT count(*) FROM backup;"), "1");
  // With db still open, another connection can take the write lock at once.
  EXPECT_EQ(other.Exec("BEGIN IMMEDIATE; COMMIT;"), "");
  // The same connection stays usable after the failed batch.
  EXPECT_EQ(db.GetLastBlockUUID().value(), 0u);
}

TEST(BackupDBTest, FileThatIsNotADatabaseFailsEveryOperation) {
  TempDir tmp;
  // A real header has a zero byte where this text has "?". The temporary stream closes at the end
  // of the statement, so the text is on disk before SQLite opens it.
  std::ofstream(tmp / "backup.db") << "SQLite format 3? no, a text file that is long enough to "
                                      "have a header where SQLite looks for one............";
  // Opening still succeeds, since SQLite does not look at the content until the first statement
  // needs it. Each operation therefore has to report the corruption itself.
  BackupDB db = open(tmp);
  auto read = db.ReadBlocksFromDB();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().IsCorruption()) << read.error().message;
  auto last = db.GetLastBlockUUID();
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.error().IsCorruption()) << last.error().message;
  auto written = db.WriteBlocksToDB(std::vector{makeBlock(0, 0, 0)});
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().IsCorruption()) << written.error().message;
}

TEST(BackupDBTest, NewFailsWhereNoFileCanBeMade) {
  TempDir tmp;
  // SQLite creates a missing file but not a missing directory.
  EXPECT_FALSE(BackupDB::New(tmp / "missing-dir/backup.db").ok());
}

}  // namespace
