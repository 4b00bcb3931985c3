// The backup store on long chains: a batch of blocks written through BackupDB
// against a plain prepared-statement insert of the same row texts through the
// sqlite3 library, and the start-up restore of a long stored chain into a
// fresh BlockCache and chain handle.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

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
