#include "cmd/backup-task.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <thread>

#include "backup_db/backup_db.hpp"
#include "blockchain/owner-index.hpp"
#include "cmd/restore-plan.hpp"
#include "tests/support/chain-builder.hpp"
#include "tests/support/sqlite-file.hpp"
#include "tests/support/temp-dir.hpp"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;
using blockchain::Chain;
using testing::HasSubstr;
using testing::Not;
using testing_support::SqliteFile;
using testing_support::TempDir;

// A block without transactions. The timestamp's fraction of .25 is exact in binary, so it can be
// compared for equality after a trip through the file.
Block row(uint64_t uuid, uint32_t height, uint64_t parent_uuid) {
  Block block;
  block.Timestamp = 1765700000.25;
  block.MinerAddress = "old-1";
  block.UUID = uuid;
  block.Height = height;
  block.ParentUUID = parent_uuid;
  return block;
}

// Writes `rows` to a new backup file at `path`, each as its own batch.
void writeRows(const std::string& path, const std::vector<Block>& rows) {
  // On a path that already holds a backup the rows are appended, which the tests use to build a
  // file in several steps. A failed ASSERT below leaves this helper but not the test that called
  // it.
  auto db = backup_db::BackupDB::New(path).value();
  for (const Block& block : rows) {
    ASSERT_TRUE(db.WriteBlocksToDB(std::vector{std::make_shared<const Block>(block)}).ok());
  }
}

// A random UUID, odd so never the genesis block's.
uint64_t freshUUID() { return platform::Random64() | 1; }

// Restores into `chain` and returns what was logged meanwhile. Google Test allows one stderr
// capture at a time, so a test that holds a capture of its own must not call this or cycleLogging.
std::string restoreLogging(const std::string& path, Chain& chain) {
  testing::internal::CaptureStderr();
  cmd::RestoreFromBackup(path, chain);
  return testing::internal::GetCapturedStderr();
}

// Runs one backup cycle and returns its log, which is empty when the file already had everything.
// The chain is const here, yet a cycle sets the InBackupFile mark on the blocks it wrote.
std::string cycleLogging(const std::string& path, const Chain& chain) {
  testing::internal::CaptureStderr();
  cmd::RunBackupCycle(path, chain);
  return testing::internal::GetCapturedStderr();
}

TEST(RestoreTest, FirstStartCreatesTheEmptyTable) {
  TempDir tmp;
  testing_support::Ledger ledger;
  Chain& chain = ledger.chain;
  // EndsWith leaves the start of the log line open but lets nothing follow this message.
  EXPECT_THAT(restoreLogging(tmp / "backup.db", chain),
              testing::EndsWith(" [ Backup] 备份数据库中没有区块可供恢复\n"));
  EXPECT_EQ(chain.HeadUUID(), 0u);
  // The count can be read only if the restore left a file with the table in it, even though there
  // was no file before.
  SqliteFile file(tmp / "backup.db");
  EXPECT_EQ(file.QueryText("SELECT count(*) FROM backup;"), "0");
}

TEST(RestoreTest, StoredGenesisAloneReplacesOwnButCannotBeHead) {
  TempDir tmp;
  testing_support::Ledger ledger;
  Chain& chain = ledger.chain;
  Block stored_genesis = row(0, 0, 0);
  // A value the ledger's own genesis block would not have, so the lookup below shows which of the
  // two is stored.
  stored_genesis.Timestamp = 1234.5;
  writeRows(tmp / "backup.db", {stored_genesis});

  // The genesis row alone gives the restore no block to move the head to, so it logs a failure
  // although the stored genesis was taken over.
  EXPECT_THAT(restoreLogging(tmp / "backup.db", chain),
              HasSubstr("[ Backup] 从备份数据库恢复区块失败\n"));
  EXPECT_EQ(chain.Blocks().Lookup(0)->Timestamp, 1234.5);
  EXPECT_EQ(chain.HeadUUID(), 0u);
}

TEST(RestoreTest, WellFormedFileRestoresLastRowAsHeadCountingEveryRow) {
  TempDir tmp;
  testing_support::Ledger ledger;
  Chain& chain = ledger.chain;
  uint64_t a = freshUUID(), b = freshUUID(), c = freshUUID(), d = freshUUID();
  // A backup, then a switch to another branch written from genesis again.
  writeRows(tmp / "backup.db", {row(0, 0, 0), row(a, 1, 0), row(b, 2, a), row(0, 0, 0),
                                row(a, 1, 0), row(c, 2, a), row(d, 3, c)});

  std::string log = restoreLogging(tmp / "backup.db", chain);
  // The 7 counts rows, repeated ones included; the distinct blocks are five: genesis, a, b, c and
  // d.
  EXPECT_THAT(log,
              HasSubstr(fmt::format(
                  "[ Backup] 从备份数据库恢复区块, 共 7 个区块，当前区块高度 3, UUID {}\n", d)));
  // A repeated row is not an unlinked one, so the message about rows that do not link must stay
  // away.
  EXPECT_THAT(log, Not(HasSubstr("无法连接")));
  EXPECT_EQ(chain.HeadUUID(), d);
  // The chain is genesis, a, c, d. Block b stays in the store as a side branch, which the next
  // check confirms.
  EXPECT_EQ(chain.Snapshot().size(), 4u);
  EXPECT_TRUE(chain.Blocks().Contains(b));
}

TEST(RestoreTest, CraftedRowsThatDoNotLinkAreLeftOut) {
  TempDir tmp;
  testing_support::Ledger ledger;
  Chain& chain = ledger.chain;
  uint64_t a = freshUUID(), b = freshUUID(), x = freshUUID(), y = freshUUID(), z = freshUUID();
  Block with_tx = row(b, 2, a);
  // Owner 3 with nonce 0: once restored, the next nonce of that owner is 1 and it is the one owner
  // on the chain.
  with_tx.AddTransaction({3, 0, "t"});
  // A loop of two blocks, a block that is its own parent, and a last row that
  // claims a height its parent does not support.
  writeRows(tmp / "backup.db", {row(0, 0, 0), row(a, 1, 0), with_tx, row(x, 3, y), row(y, 4, x),
                                row(z, 0, z), row(freshUUID(), 9, b)});

  std::string log = restoreLogging(tmp / "backup.db", chain);
  // The four rows are x, y, z and the last one, which claims height 9 on a parent of height 2
  // where 3 would link.
  EXPECT_THAT(log, HasSubstr("[ Backup] 备份数据库中有 4 行区块无法连接到创世区块, 已忽略\n"));
  // The last row normally names the head. As it does not link here, the highest block that does is
  // taken instead, which is b at height 2.
  EXPECT_THAT(log, HasSubstr("无法连接到创世区块, 改用其中最高的区块\n"));
  EXPECT_THAT(log,
              HasSubstr(fmt::format(
                  "[ Backup] 从备份数据库恢复区块, 共 3 个区块，当前区块高度 2, UUID {}\n", b)));
  for (uint64_t dropped : {x, y, z}) EXPECT_FALSE(chain.Blocks().Contains(dropped));
  // Every walk from the head ends.
  EXPECT_EQ(chain.HeadUUID(), b);
  // Genesis, a and b. This walk, the nonce search and the owner listing would not come back if a
  // loop had got into the store.
  EXPECT_EQ(chain.Snapshot().size(), 3u);
  EXPECT_EQ(blockchain::nextNonceOf(chain.Blocks(), *chain.Head(), 3), 1u);
  EXPECT_EQ(chain.ListOwners().size(), 1u);
}

TEST(RestoreTest, UnreadableFilesLeaveTheOwnGenesis) {
  struct Case {
    const char* name;
    std::string content;  // written raw when not SQL
    // Null selects the raw content; otherwise the SQL runs on a file that has the regular table.
    const char* sql;
  };
  // Rows that do not convert are left out one by one (below); only a file
  // that cannot be read at all is left out whole.
  const Case cases[] = {
      {"not a database", std::string(200, 'x'), nullptr},
      {"not a backup table", "", "DROP TABLE backup; CREATE TABLE backup (Other TEXT);"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.sql == nullptr) {
      std::ofstream(tmp / "backup.db") << c.content;
    } else {
      SqliteFile file(tmp / "backup.db");
      // The regular table has to exist first, because the case's SQL begins by dropping it.
      ASSERT_EQ(file.Exec(backup_db::kCreateTableStatement), "");
      ASSERT_EQ(file.Exec(c.sql), "");
    }
    testing_support::Ledger ledger;
    Chain& chain = ledger.chain;
    EXPECT_THAT(restoreLogging(tmp / "backup.db", chain),
                HasSubstr("[ Backup] 无法从备份数据库读取区块: "))
        << c.name;
    EXPECT_EQ(chain.HeadUUID(), 0u) << c.name;
  }
}

// The file holds six rows: genesis, a, b, the bad one, a block above the bad one, and c on b. One
// row cannot be read and one no longer links, so four are restored, with c at height 3 as the
// head.
TEST(RestoreTest, RowThatDoesNotConvertCostsOnlyItselfAndWhatLinksThroughIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Left empty for the case that goes through the writer instead of raw SQL.
    std::string bad_row;  // Timestamp, MinerAddress, UUID, Height, ParentUUID, Transactions
  };
  uint64_t a = freshUUID(), b = freshUUID(), bad = freshUUID(), c = freshUUID(),
           above_bad = freshUUID();
  const Case cases[] = {
      {"timestamp that was NaN (stored as NULL)", ""},
      {"infinite timestamp", fmt::format("9e999, 'm', '{}', '3', '{}', 'null'", bad, b)},
      {"timestamp that is text", fmt::format("'noon', 'm', '{}', '3', '{}', 'null'", bad, b)},
      {"text where a number belongs", fmt::format("2.0, 'm', 'five', '3', '{}', 'null'", b)},
  };
  // Named with an underscore because `c` is already the UUID of the good block on top.
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    TempDir tmp;
    std::string path = tmp / "backup.db";
    writeRows(path, {row(0, 0, 0), row(a, 1, 0), row(b, 2, a)});
    if (c_.bad_row.empty()) {
      // SQLite stores a NaN as NULL, so the regular writer itself can produce this unreadable row.
      Block not_a_time = row(bad, 3, b);
      not_a_time.Timestamp = nan;
      writeRows(path, {not_a_time});
    } else {
      // A Block cannot carry text in its number fields, so these rows are inserted by hand. The
      // temporary SqliteFile is gone at the end of the statement, before the writer opens the file
      // again.
      ASSERT_EQ(SqliteFile(path).Exec("INSERT INTO backup (Timestamp, MinerAddress, UUID, Height, "
                                      "ParentUUID, Transactions) VALUES (" +
                                      c_.bad_row + ");"),
                "");
    }
    // A block above the bad one, and the good branch that became the head.
    writeRows(path, {row(above_bad, 4, bad), row(c, 3, b)});

    testing_support::Ledger ledger;

    Chain& chain = ledger.chain;
    std::string log = restoreLogging(path, chain);
    EXPECT_THAT(log, HasSubstr("[ Backup] 备份数据库中有 1 行区块无法读取, 已忽略\n"));
    EXPECT_THAT(log, HasSubstr("[ Backup] 备份数据库中有 1 行区块无法连接到创世区块, 已忽略\n"));
    EXPECT_THAT(log,
                HasSubstr(fmt::format(
                    "[ Backup] 从备份数据库恢复区块, 共 4 个区块，当前区块高度 3, UUID {}\n", c)));
    EXPECT_EQ(chain.HeadUUID(), c);
    EXPECT_EQ(chain.Snapshot().size(), 4u);
    // Neither the bad row nor its child may be in the store. In the case with the UUID 'five' the
    // file never names `bad` as a block at all, and the child still fails to link.
    EXPECT_FALSE(chain.Blocks().Contains(bad));
    EXPECT_FALSE(chain.Blocks().Contains(above_bad));
  }
}

// Files longer than one hand-over of the read (BackupDB::kRowsPerProgress):
// whether the blocks are stored while the file is read or planned once it is
// read, the restore keeps what links, makes the last row that links the head
// and opens with the owner index of that head, and leaves nothing else in the
// store.
TEST(RestoreTest, LongFilesRestoreTheirPlanWhetherStoredWhileReadOrAfter) {
  // The row counts below are built from this constant, so the cases keep crossing a hand-over if
  // its value changes.
  constexpr size_t kBatch = backup_db::BackupDB::kRowsPerProgress;
  // A chain of `length` blocks above the genesis row, each with a transaction
  // of one of 13 owners, and a branch of `branch` blocks from height 100.
  struct Rows {
    std::vector<Block> chain, branch;
  };
  // Index and height are the same in `chain`, because the genesis row sits at index 0. The branch
  // relies on that when it takes rows.chain[100] as its parent.
  auto makeRows = [](size_t length, size_t branch) {
    Rows rows;
    rows.chain.push_back(row(0, 0, 0));
    for (uint32_t height = 1; height <= length; ++height) {
      Block block = row(freshUUID(), height, rows.chain.back().UUID);
      // Each owner's nonces go up by one every 13 blocks: owner 1 has heights 1, 14 and 27 with
      // nonces 0, 1 and 2. Owner 0 first appears at height 13, with nonce 1.
      block.AddTransaction({height % 13, height / 13, "p"});
      rows.chain.push_back(std::move(block));
    }
    for (size_t i = 0; i < branch; ++i) {
      // This refers into a vector that the push_back below may reallocate, so it must not be used
      // after that call.
      const Block& parent = i == 0 ? rows.chain[100] : rows.branch.back();
      Block block = row(freshUUID(), parent.Height + 1, parent.UUID);
      // Owner 7 also has transactions on the main chain. The index of a head on the branch
      // therefore has to swap that owner's entries above height 100, not just add to them.
      block.AddTransaction({7, 1000 + static_cast<uint32_t>(i), "b"});
      rows.branch.push_back(std::move(block));
    }
    return rows;
  };
  auto concat = [](std::initializer_list<std::span<const Block>> parts) {
    std::vector<Block> all;
    for (auto part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* name;
    // Arranges the made rows in the order in which they are written to the file.
    std::function<std::vector<Block>(const Rows&)> file;
    std::string renumber = {};  // SQL run on the written file
  };
  // With the genesis row the chain has 2 * kBatch + 51 rows: two full hand-overs and a remainder.
  const size_t length = 2 * kBatch + 50;
  const Case cases[] = {
      {"one chain", [&](const Rows& r) { return r.chain; }},
      {"a branch written in the middle, the head on the chain",
       [&](const Rows& r) {
         // The cut is seven rows past the first hand-over, so the branch turns up in the second
         // one and the chain goes on after it.
         return concat({std::span(r.chain).first(kBatch + 7), r.branch,
                        std::span(r.chain).subspan(kBatch + 7)});
       }},
      {"the head on a branch written after the chain",
       [&](const Rows& r) {
         // The last row is the top of the branch, at height 130, although the main chain is much
         // longer. The last row that links decides, not the height.
         return concat({r.chain, r.branch});
       }},
      {"a UUID met again after the first hand-over",
       [&](const Rows& r) {
         // Appends the row at height kBatch + 3 a second time, so the file ends with a block that
         // was already read.
         return concat({r.chain, std::span(r.chain).subspan(kBatch + 3, 1)});
       }},
      {"a row whose parent comes later",
       [&](const Rows& r) {
         std::vector<Block> rows = r.chain;
         // Now the block at height kBatch + 11 is written just before its own parent.
         std::swap(rows[kBatch + 10], rows[kBatch + 11]);
         return rows;
       }},
      // The same rows in the same order, numbered so that the greatest ID is
      // short of their count by the size of a hand-over.
      {"more rows than the greatest ID", [&](const Rows& r) { return r.chain; },
       fmt::format("UPDATE backup SET ID = ID - 1000000; UPDATE backup SET ID = ID + {};",
                   1000000 - kBatch)},
  };
  // Made once for all cases, so they differ in the order and numbering of the rows but not in the
  // blocks.
  const Rows made = makeRows(length, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::vector<Block> rows = c.file(made);
    {
      // All rows go in as one batch. The scope closes the database before the renumbering SQL and
      // the restore open the file.
      std::vector<BlockPtr> batch;
      for (const Block& block : rows) batch.push_back(std::make_shared<const Block>(block));
      auto db = backup_db::BackupDB::New(tmp / "backup.db").value();
      ASSERT_TRUE(db.WriteBlocksToDB(batch).ok());
    }
    // The shift leaves each ID lower by kBatch: the greatest goes from 2 * kBatch + 51 to kBatch +
    // 51, and the first ones fall below 1.
    if (!c.renumber.empty()) {
      ASSERT_EQ(SqliteFile(tmp / "backup.db").Exec(c.renumber), "");
    }
    // The plan made from the rows in memory is the yardstick. Its head and store entries are
    // indexes into `rows`, so they are valid only for this exact order.
    const cmd::RestorePlan plan = cmd::planRestore(rows);
    ASSERT_TRUE(plan.head);

    testing_support::Ledger ledger;
    Chain& chain = ledger.chain;
    std::string log = restoreLogging(tmp / "backup.db", chain);
    const Block& head = rows[*plan.head];
    EXPECT_THAT(log,
                HasSubstr(fmt::format("共 {} 个区块，当前区块高度 {}, UUID {}\n",
                                      rows.size() - plan.dropped_rows, head.Height, head.UUID)));
    EXPECT_EQ(chain.HeadUUID(), head.UUID);
    // One more than the height, for the genesis block.
    EXPECT_EQ(chain.Snapshot().size(), size_t{head.Height} + 1);
    // The stored genesis block replaced the own one; nothing else is stored.
    EXPECT_EQ(chain.Blocks().Size(), plan.store.size());
    for (size_t stored : plan.store) {
      BlockPtr block = chain.Blocks().Lookup(rows[stored].UUID);
      ASSERT_TRUE(block);
      ASSERT_EQ(*block, rows[stored]);
      // The mark tells later backups that the file already has this block; without it they would
      // write the restored chain again.
      ASSERT_TRUE(block->InBackupFile.IsSet());
    }
    // The owner index answers as one built by walking the restored chain.
    auto walked = blockchain::OwnerIndex::Build(chain.Blocks(), chain.Head());
    EXPECT_EQ(chain.ListOwners(), walked.ListOwners());
    for (uint32_t owner = 0; owner < 13; ++owner) {
      EXPECT_EQ(chain.ListTxsOwnedBy(owner), walked.ListTxsOwnedBy(owner)) << owner;
    }
    // Heights 1 and 100 are common to the chain and the branch. 101 is the first height where they
    // differ, so it shows whether the index followed the right one.
    for (uint32_t height : {1u, 100u, 101u, head.Height}) {
      ASSERT_TRUE(chain.BlockAtHeight(height));
      EXPECT_EQ(chain.BlockAtHeight(height)->UUID, walked.UUIDAtHeight(height)) << height;
    }
  }
}

// Gives each test a chain that starts with just a genesis block and a path where no file exists
// yet.
class BackupCycleTest : public testing::Test {
 protected:
  std::string path() const { return tmp_ / "backup.db"; }
  // Opens the file for this one query and closes it again, so no lock is left to hold up a later
  // write.
  std::string rowCount() { return SqliteFile(path()).QueryText("SELECT count(*) FROM backup;"); }
  // Moves the head `count` blocks up.
  void extend(int count) {
    BlockPtr tip = chain_.Head();
    // StoreChild puts the block in the store only; the head stays where it was until the switch
    // after the loop.
    for (int i = 0; i < count; ++i) tip = testing_support::StoreChild(chain_.Blocks(), *tip, {});
    ASSERT_TRUE(chain_.TrySwitchHead(tip->UUID));
  }
  // The UUIDs of the rows from `id` on, joined by blanks in the same form as uuidsOf gives, so the
  // two strings can be compared.
  std::string uuidsFromRow(int id) {
    return SqliteFile(path()).QueryText(
        "SELECT group_concat(UUID, ' ') FROM backup WHERE ID >= " + std::to_string(id) + ";");
  }
  static std::string uuidsOf(const std::vector<BlockPtr>& blocks) {
    std::string out;
    for (const auto& block : blocks) out += (out.empty() ? "" : " ") + std::to_string(block->UUID);
    return out;
  }

  TempDir tmp_;
  testing_support::Ledger ledger_;
  // A reference into ledger_, which has to be declared first because members are initialized in
  // order of declaration.
  Chain& chain_ = ledger_.chain;
};

TEST_F(BackupCycleTest, EachCycleAppendsOnlyTheBlocksTheFileLacks) {
  auto blocks = testing_support::BuildChain(chain_, {{}, {}});
  EXPECT_THAT(cycleLogging(path(), chain_),
              HasSubstr("[ Backup] 成功备份区块到数据库, 共 3 个区块\n"));
  EXPECT_EQ(uuidsFromRow(1), uuidsOf(blocks));
  // With the head already in the file a cycle writes nothing and logs nothing.
  EXPECT_EQ(cycleLogging(path(), chain_), "");
  EXPECT_EQ(rowCount(), "3");

  // Each step moves the head, then a cycle must append exactly `appended`.
  BlockPtr tip = blocks[2];
  BlockPtr side;  // a branch off block 1 that was written once and left
  struct Step {
    const char* name;
    std::function<std::vector<BlockPtr>()> move;  // returns what the file lacks, oldest first
  };
  // Stores `count` new blocks in a row on top of `from`, makes the last one the head and returns
  // them oldest first, the order in which the file must receive them.
  auto grow = [&](BlockPtr from, int count) {
    std::vector<BlockPtr> made;
    for (int i = 0; i < count; ++i) {
      from = testing_support::StoreChild(chain_.Blocks(), *from, {});
      made.push_back(from);
    }
    EXPECT_TRUE(chain_.TrySwitchHead(from->UUID));
    return made;
  };
  // The steps build on each other through `tip` and `side`, so their order matters. The heads
  // reach heights 4, 5, 8 and 10 in turn.
  const Step steps[] = {
      {"no switch: two children of the head",
       [&] {
         auto made = grow(tip, 2);
         tip = made.back();
         return made;
       }},
      {"a switch at the tip: a sibling of the head, one higher",
       [&] {
         // The tip is at height 4, so the new blocks are its sibling at height 4 and a child at
         // height 5. The old tip keeps its row in the file.
         BlockPtr parent = chain_.Blocks().Lookup(tip->ParentUUID);
         auto made = grow(parent, 2);
         tip = made.back();
         return made;
       }},
      {"a deep switch: a branch off block 1",
       [&] {
         // `side` keeps the branch being left, whose top is at height 5. The new one runs from
         // height 2 to 8.
         auto made = grow(blocks[1], 7);
         side = tip;
         tip = made.back();
         return made;
       }},
      {"back to a branch the file already holds, one block above it",
       [&] {
         // The last row in the file is now on the other branch, but `side` and what is below it
         // were written before. Just the five blocks from height 6 to 10 are lacking.
         auto made = grow(side, 5);
         tip = made.back();
         return made;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // IDs run from 1 without gaps, so the row count is also the last ID and the new rows begin at
    // the next one.
    int before = std::stoi(rowCount());
    std::vector<BlockPtr> lacking = step.move();
    EXPECT_THAT(cycleLogging(path(), chain_),
                HasSubstr(fmt::format("共 {} 个区块\n", lacking.size())));
    EXPECT_EQ(uuidsFromRow(before + 1), uuidsOf(lacking));
  }
  // Every block is in one row, and the last row names the head.
  SqliteFile file(path());
  // A block written twice would make the two counts differ and turn this into "0".
  EXPECT_EQ(file.QueryText("SELECT count(DISTINCT UUID) = count(*) FROM backup;"), "1");
  EXPECT_EQ(file.QueryText("SELECT UUID FROM backup ORDER BY ID DESC LIMIT 1;"),
            std::to_string(chain_.HeadUUID()));
}

TEST_F(BackupCycleTest, ARestoredChainIsNotWrittenAgain) {
  auto blocks = testing_support::BuildChain(chain_, {{}, {}, {}});
  ASSERT_THAT(cycleLogging(path(), chain_), HasSubstr("共 4 个区块"));

  // Stands for the node after a restart: a new ledger that knows the chain only through the file.
  testing_support::Ledger restarted;
  (void)restoreLogging(path(), restarted.chain);
  ASSERT_EQ(restarted.chain.HeadUUID(), blocks.back()->UUID);
  // The restored blocks are known to be in the file, so nothing is written until a new block is
  // stored above them.
  EXPECT_EQ(cycleLogging(path(), restarted.chain), "");
  auto above = testing_support::StoreChild(restarted.chain.Blocks(), *restarted.chain.Head(), {});
  ASSERT_TRUE(restarted.chain.TrySwitchHead(above->UUID));
  EXPECT_THAT(cycleLogging(path(), restarted.chain), HasSubstr("共 1 个区块"));
  EXPECT_EQ(rowCount(), "5");
}

TEST_F(BackupCycleTest, AfterAGenesisOnlyBackupWritesTheBlocksAboveIt) {
  // The head is still the genesis block, which gets row 1. The next cycle must append the block
  // above it as row 2 without repeating the genesis.
  ASSERT_THAT(cycleLogging(path(), chain_), HasSubstr("共 1 个区块"));
  auto blocks = testing_support::BuildChain(chain_, {{}});
  EXPECT_THAT(cycleLogging(path(), chain_), HasSubstr("共 1 个区块"));
  EXPECT_EQ(uuidsFromRow(2), std::to_string(blocks[1]->UUID));
}

TEST_F(BackupCycleTest, UnreadableLastUUIDWritesTheWholeChain) {
  {
    // The table's one row has a UUID that is not a number, so it does not tell where the file left
    // off. The scope closes the file before the cycle opens it.
    SqliteFile file(path());
    ASSERT_EQ(file.Exec(backup_db::kCreateTableStatement), "");
    ASSERT_EQ(file.Exec("INSERT INTO backup (UUID) VALUES ('not a number');"), "");
  }
  auto blocks = testing_support::BuildChain(chain_, {{}, {}});
  EXPECT_THAT(cycleLogging(path(), chain_), HasSubstr("共 3 个区块"));
  // Row 1 is the unreadable one and stays; the whole chain of genesis and two blocks follows from
  // row 2.
  EXPECT_EQ(uuidsFromRow(2), uuidsOf(blocks));
}

TEST_F(BackupCycleTest, WriteFailureIsLogged) {
  // These bytes are not an SQLite database, so the write has to fail.
  std::ofstream(path()) << std::string(200, 'x');
  testing_support::BuildChain(chain_, {{}});
  EXPECT_THAT(cycleLogging(path(), chain_), HasSubstr("[ Backup] 写入备份数据库失败: "));
  // Nothing was marked as in the file.
  EXPECT_FALSE(chain_.Head()->InBackupFile.IsSet());
}

TEST_F(BackupCycleTest, CommitsAreDurableAcrossAPowerCut) {
  auto db = backup_db::BackupDB::New(path()).value();
  ASSERT_TRUE(db.WriteBlocksToDB(std::vector{chain_.Head()}).ok());
  // In SQLite the synchronous level belongs to the connection, not to the file, so it is asked of
  // the same handle that made the commit.
  auto settings = db.ReadCommitSettings().value();
  // EXTRA: FULL, and the directory synced after the journal's removal.
  EXPECT_EQ(settings.synchronous, 3);
  EXPECT_EQ(settings.journal_mode, "delete");
}

TEST_F(BackupCycleTest, AReaderHoldingTheFileDelaysACommitWithoutFailingIt) {
  extend(1);
  ASSERT_THAT(cycleLogging(path(), chain_), HasSubstr("共 2 个区块"));
  extend(1);
  // An operator's shell in the middle of a read transaction.
  SqliteFile reader(path());
  // A plain BEGIN takes no lock in SQLite; the SELECT after it takes the shared lock that holds
  // back a commit.
  ASSERT_EQ(reader.Exec("BEGIN; SELECT count(*) FROM backup;"), "");
  ASSERT_EQ(reader.QueryText("SELECT count(*) FROM backup;"), "2");
  // Ends the read after 1.5 s while the cycle below is trying to commit. The main thread leaves
  // `reader` alone until the join.
  std::thread end_read([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    reader.Exec("COMMIT;");
  });
  std::string log = cycleLogging(path(), chain_);
  end_read.join();
  EXPECT_THAT(log, HasSubstr("[ Backup] 成功备份区块到数据库, 共 1 个区块\n"));
  EXPECT_EQ(rowCount(), "3");
}

// The follower: batches after head moves, without a timed cycle.
class ChainBackupTest : public BackupCycleTest {
 protected:
  // Waits up to 5 s for the head to be in the file.
  bool headInFile() {
    // The head is looked up anew on each pass, so this follows the chain even if the head moves
    // during the wait.
    for (int i = 0; i < 500; ++i) {
      if (chain_.Head()->InBackupFile.IsSet()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(ChainBackupTest, TheHeadReachesTheFileSoonAfterEachMove) {
  // Declared before the follower that points to it, so it is destroyed after it.
  cmd::BackupStats stats;
  cmd::ChainBackup backups(path(), chain_, &stats);
  chain_.OnHeadMoved([&] { backups.HeadMoved(); });
  testing::internal::CaptureStderr();
  backups.Start(false);
  for (int move = 0; move < 3; ++move) {
    // Three moves of two blocks lead to height 6, which with the genesis block makes the 7 rows
    // checked below.
    extend(2);
    ASSERT_TRUE(headInFile()) << move;
    EXPECT_EQ(SqliteFile(path()).QueryText("SELECT UUID FROM backup ORDER BY ID DESC LIMIT 1;"),
              std::to_string(chain_.HeadUUID()));
    EXPECT_TRUE(backups.Holds(*chain_.Head()));
  }
  // The callback refers to `backups`, which goes away before the chain does, so it is taken off
  // while both still exist.
  chain_.OnHeadMoved(nullptr);
  // Batches log only a change of state.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rowCount(), "7");
  EXPECT_EQ(stats.head_height.load(), 6u);
  EXPECT_EQ(stats.failed_runs.Value(), 0u);
}

// A batch waits a moment after the move that woke it: moves a few
// milliseconds apart, with no spacing between batches, go as one.
TEST_F(ChainBackupTest, MovesInQuickSuccessionGoAsOneBatch) {
  cmd::BackupStats stats;
  cmd::ChainBackup backups(path(), chain_, &stats, std::chrono::milliseconds(0));
  chain_.OnHeadMoved([&] { backups.HeadMoved(); });
  testing::internal::CaptureStderr();
  backups.Start(false);
  extend(1);
  EXPECT_TRUE(headInFile());
  // The batch marks the blocks it wrote before it counts itself.
  std::this_thread::sleep_for(cmd::ChainBackup::kBatchSettle * 2);
  const uint64_t runs = stats.runs.Value();
  // Five moves 5 ms apart, each long enough for a batch of its own to run.
  for (int move = 0; move < 5; ++move) {
    extend(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(headInFile());
  std::this_thread::sleep_for(cmd::ChainBackup::kBatchSettle * 2);
  chain_.OnHeadMoved(nullptr);
  (void)testing::internal::GetCapturedStderr();
  // One batch; two should the test's thread stall between two moves.
  EXPECT_LE(stats.runs.Value(), runs + 2) << "a batch for each move";
  EXPECT_EQ(rowCount(), "7");
}

TEST_F(ChainBackupTest, AFileThatCannotBeWrittenIsReportedOnceAndRecoveredFrom) {
  std::ofstream(path()) << std::string(200, 'x');
  cmd::BackupStats stats;
  cmd::ChainBackup backups(path(), chain_, &stats);
  chain_.OnHeadMoved([&] { backups.HeadMoved(); });
  testing::internal::CaptureStderr();
  backups.Start(false);
  extend(1);
  // Several tries fail while the file is not a database.
  for (int i = 0; i < 400 && stats.failed_runs.Value() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two failed runs are awaited because one alone could not show that the repeat goes unlogged.
  EXPECT_GE(stats.failed_runs.Value(), 2u);
  EXPECT_TRUE(backups.Failing());
  EXPECT_FALSE(backups.Holds(*chain_.Head()));
  // With the bad file out of the way the next try can create a new one. The head has not moved
  // again, so it is a retry that brings the blocks in.
  std::filesystem::remove(path());
  ASSERT_TRUE(headInFile());
  chain_.OnHeadMoved(nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  // The first and the last occurrence are at the same place when the message was logged once.
  EXPECT_EQ(log.find("[ Backup] 写入备份数据库失败: "), log.rfind("[ Backup] 写入备份数据库失败: "))
      << "the failure is logged once: " << log;
  // The two blocks are the genesis and the one above it, neither of which had reached a file
  // before.
  EXPECT_THAT(log, HasSubstr("[ Backup] 备份数据库重新可写, 已补写 2 个区块\n"));
  EXPECT_FALSE(backups.Failing());
  EXPECT_EQ(rowCount(), "2");
}

TEST_F(ChainBackupTest, HastenCommitsWithoutWaitingForTheSpacing) {
  // Batches an hour apart: only the first one, at the start, and hastened ones run.
  cmd::ChainBackup backups(path(), chain_, nullptr, std::chrono::hours(1));
  chain_.OnHeadMoved([&] { backups.HeadMoved(); });
  testing::internal::CaptureStderr();
  backups.Start(false);
  extend(1);
  ASSERT_TRUE(headInFile());
  extend(1);
  // Time enough for a follower that ignored the spacing to write the block, which would set the
  // mark checked next.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(chain_.Head()->InBackupFile.IsSet());
  // The hour is far from over, so a mark that appears within the 5 s of headInFile comes from this
  // call.
  backups.Hasten();
  EXPECT_TRUE(headInFile());
  chain_.OnHeadMoved(nullptr);
  (void)testing::internal::GetCapturedStderr();
}

TEST_F(BackupCycleTest, WalkEndsEvenIfParentLinksLoop) {
  // Never made by the node's writers; the walk must still end.
  uint64_t p = freshUUID(), q = freshUUID();
  // The two blocks name each other as parent, and neither leads to the genesis block, the only one
  // in the file. A walk that stopped just at a block the file holds would go round forever.
  chain_.Blocks().Store(row(p, 2, q));
  chain_.Blocks().Store(row(q, 1, p));
  ASSERT_TRUE(chain_.TrySwitchHead(p));
  writeRows(path(), {row(0, 0, 0)});
  EXPECT_THAT(cycleLogging(path(), chain_), HasSubstr("共 3 个区块"));
}

}  // namespace
