// The backup store on long chains: a batch of blocks written through BackupDB
// against a plain prepared-statement insert of the same row texts through the
// sqlite3 library, and the start-up restore of a long stored chain into a
// fresh BlockCache and chain handle.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup_db/backup_db.hpp"
#include "bench/resident.hpp"
#include "blockchain/chain.hpp"
#include "blockchain/json-forms.hpp"
#include "cmd/backup-task.hpp"
#include "platform/random.hpp"

namespace {

using blockchain::Block;
using blockchain::BlockPtr;

// A chain of `length` blocks, genesis first, one transaction each, as the miner
// makes them.
std::vector<BlockPtr> makeChain(size_t length) {
  std::vector<BlockPtr> blocks;
  blocks.reserve(length);
  Block parent;
  parent.Timestamp = 1765700000.0;
  parent.MinerAddress = "bench-0";
  blocks.push_back(std::make_shared<const Block>(parent));
  for (size_t i = 1; i < length; ++i) {
    Block block;
    block.Timestamp = 1765700000.0 + static_cast<double>(i) * 0.987654321;
    block.MinerAddress = "bench-" + std::to_string(i % 7);
    block.UUID = platform::Random64();
    block.Height = parent.Height + 1;
    block.ParentUUID = parent.UUID;
    block.AddTransaction(
        {static_cast<uint32_t>(i % 5000), static_cast<uint32_t>(i / 5000), "payload"});
    blocks.push_back(std::make_shared<const Block>(block));
    parent = std::move(block);
  }
  return blocks;
}

// A block store holding the genesis block, and a chain on it.
struct BenchLedger {
  BenchLedger() { blockchain::InitLedger(blocks); }
  blockchain::BlockCacheMap blocks;
  blockchain::Chain chain{blocks};
};

class BenchDir {
 public:
  BenchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorneth-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void BM_WriteBlocksToDB(benchmark::State& state) {
  auto blocks = makeChain(static_cast<size_t>(state.range(0)));
  BenchDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir.File("backup.db"));
    state.ResumeTiming();
    auto db = backup_db::BackupDB::New(dir.File("backup.db")).value();
    if (!db.WriteBlocksToDB(blocks).ok()) state.SkipWithError("write failed");
    (void)db.Close();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The reference: the same rows, their texts formed beforehand, inserted through
// one prepared statement in one transaction.
void BM_PlainPreparedInsert(benchmark::State& state) {
  auto blocks = makeChain(static_cast<size_t>(state.range(0)));
  struct Row {
    double timestamp;
    std::string miner, uuid, height, parent, transactions;
  };
  std::vector<Row> rows;
  for (const auto& block : blocks) {
    std::string transactions;
    blockchain::PutTransactions(transactions, *block);
    rows.push_back({block->Timestamp, block->MinerAddress, std::to_string(block->UUID),
                    std::to_string(block->Height), std::to_string(block->ParentUUID),
                    std::move(transactions)});
  }
  BenchDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir.File("plain.db"));
    state.ResumeTiming();
    sqlite3* db = nullptr;
    sqlite3_open(dir.File("plain.db").c_str(), &db);
    sqlite3_exec(db, backup_db::kCreateTableStatement, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO backup (Timestamp, MinerAddress, UUID, Height, "
                       "ParentUUID, Transactions) VALUES (?, ?, ?, ?, ?, ?);",
                       -1, &stmt, nullptr);
    for (const Row& row : rows) {
      sqlite3_bind_double(stmt, 1, row.timestamp);
      sqlite3_bind_text(stmt, 2, row.miner.data(), static_cast<int>(row.miner.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, row.uuid.data(), static_cast<int>(row.uuid.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, row.height.data(), static_cast<int>(row.height.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(stmt, 5, row.parent.data(), static_cast<int>(row.parent.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(stmt, 6, row.transactions.data(), static_cast<int>(row.transactions.size()),
                        SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A file holding a chain of `length` blocks, written once per length.
const std::string& storedChain(size_t length, std::vector<BlockPtr>* blocks_out = nullptr) {
  static BenchDir dir;
  static std::map<size_t, std::pair<std::string, std::vector<BlockPtr>>> made;
  auto& entry = made[length];
  if (entry.first.empty()) {
    entry.second = makeChain(length);
    entry.first = dir.File("chain-" + std::to_string(length) + ".db");
    auto db = backup_db::BackupDB::New(entry.first).value();
    (void)db.WriteBlocksToDB(entry.second);
  }
  if (blocks_out) *blocks_out = entry.second;
  return entry.first;
}

void BM_ReadBlocksFromDB(benchmark::State& state) {
  const std::string& path = storedChain(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto db = backup_db::BackupDB::New(path).value();
    auto blocks = db.ReadBlocksFromDB();
    benchmark::DoNotOptimize(blocks);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The read floor: the same rows stepped through with the sqlite3 library
// alone, each column's text or number touched but nothing converted.
void BM_SelectFloor(benchmark::State& state) {
  const std::string& path = storedChain(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT Timestamp, MinerAddress, UUID, Height, ParentUUID, Transactions "
                       "FROM backup;",
                       -1, &stmt, nullptr);
    size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      double timestamp = sqlite3_column_double(stmt, 0);
      benchmark::DoNotOptimize(timestamp);
      for (int column = 1; column < 6; ++column) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, column));
        bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, column));
      }
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What the chain's backups cost as it grows: one batch per head move, each a
// new block of three transactions appended as the backups append it (open,
// the walk down to the block the file holds, one commit, close) to a file of
// 10,000 blocks on the machine's disk. Each iteration is 200 batches; the
// counters are each batch's wall time at the median and the 99th percentile,
// and the CPU time per batch.
void BM_BatchCommit(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.File("backup.db");
  BenchLedger ledger;
  blockchain::Chain& chain = ledger.chain;
  cmd::ChainBackup backups(path, chain);
  // The file starts with 10,000 blocks.
  BlockPtr tip = chain.Head();
  auto grow = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Block block = blockchain::ForkFrom(chain.Blocks(), tip->UUID);
      for (uint32_t tx = 0; tx < 3; ++tx) {
        block.AddTransaction({static_cast<uint32_t>(platform::Random64()), 0, "payload of a user"});
      }
      tip = std::make_shared<const Block>(std::move(block));
      chain.Blocks().StoreIfAbsent(tip);
    }
    chain.TrySwitchHead(tip->UUID);
  };
  grow(10'000);
  (void)backups.Flush();
  std::vector<double> walls;
  double cpu_seconds = 0;
  size_t batches = 0;
  for (auto _ : state) {
    for (int batch = 0; batch < 200; ++batch) {
      grow(1);
      timespec cpu_before{}, cpu_after{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
      auto started = std::chrono::steady_clock::now();
      if (!backups.Flush()) state.SkipWithError("batch failed");
      walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                          .count());
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
      cpu_seconds += static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) +
                     static_cast<double>(cpu_after.tv_nsec - cpu_before.tv_nsec) * 1e-9;
      ++batches;
    }
  }
  std::sort(walls.begin(), walls.end());
  state.counters["wall_p50_ms"] = walls[walls.size() / 2] * 1e3;
  state.counters["wall_p99_ms"] = walls[walls.size() * 99 / 100] * 1e3;
  state.counters["cpu_per_batch_ms"] = cpu_seconds / static_cast<double>(batches) * 1e3;
}

// The whole start-up restore into an empty BlockCache (genesis only) and a
// fresh chain handle: read, link check, store, head switch. Both are made and
// freed outside the timing.
void BM_StartUpRestore(benchmark::State& state) {
  std::vector<BlockPtr> blocks;
  const std::string& path = storedChain(static_cast<size_t>(state.range(0)), &blocks);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<blockchain::BlockCacheMap>();
    blockchain::InitLedger(*store);
    auto chain = std::make_unique<blockchain::Chain>(*store);
    state.ResumeTiming();
    cmd::RestoreFromBackup(path, *chain);
    if (chain->HeadUUID() != blocks.back()->UUID) state.SkipWithError("restore failed");
    state.PauseTiming();
    chain.reset();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Resident memory per block that a restore of N blocks without transactions
// (miner address "alpha-517") adds to the process: the blocks, BlockCache's
// table and the chain handle with its owner index. With a second argument of 1,
// the reference: the rows read and stored one by one, each block in an
// allocation of its own, as the restore did before. Run each alone
// (--benchmark_filter='Resident.*/0$' and '/1$'), so that memory freed by
// other benchmarks is not reused.
void BM_RestoreResidentBytesPerBlock(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const bool one_by_one = state.range(1) != 0;
  static BenchDir dir;
  const std::string path = dir.File("empty-" + std::to_string(length) + ".db");
  {
    // Written in batches, so that the blocks made for the file leave no freed
    // memory behind that the restore could reuse unseen.
    auto db = backup_db::BackupDB::New(path).value();
    Block parent;
    std::vector<BlockPtr> batch{std::make_shared<const Block>(parent)};
    for (size_t i = 1; i <= length; ++i) {
      Block block;
      block.Timestamp = 1765700000.5 + static_cast<double>(i);
      block.MinerAddress = "alpha-517";
      block.UUID = platform::Random64();
      block.Height = parent.Height + 1;
      block.ParentUUID = parent.UUID;
      batch.push_back(std::make_shared<const Block>(block));
      parent = std::move(block);
      if (batch.size() == 10'000 || i == length) {
        (void)db.WriteBlocksToDB(batch);
        batch.clear();
      }
    }
    (void)db.Close();
  }
  double per_block = 0;
  for (auto _ : state) {
    size_t before = bench::residentBytes();
    auto store = std::make_unique<blockchain::BlockCacheMap>();
    blockchain::InitLedger(*store);
    auto chain = std::make_unique<blockchain::Chain>(*store);
    if (one_by_one) {
      auto db = backup_db::BackupDB::New(path).value();
      auto rows = db.ReadBlocksFromDB().value();
      for (Block& row : rows) store->Store(std::move(row));
      chain->TrySwitchHead(rows.back().UUID);
      chain->WaitForOwnerIndex();
    } else {
      cmd::RestoreFromBackup(path, *chain);
    }
    per_block = static_cast<double>(bench::residentBytes() - before) / static_cast<double>(length);
  }
  state.counters["resident_bytes_per_block"] = per_block;
}

BENCHMARK(BM_WriteBlocksToDB)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPreparedInsert)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBlocksFromDB)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SelectFloor)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchCommit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreResidentBytesPerBlock)
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpRestore)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
