// Chain queries on long chains, against a bare walk of parent links through a
// std::unordered_map holding the same blocks; the owner queries by index
// against the same queries walking the chain; the owner index's moves and
// memory, and the resident memory per stored block.
#include "blockchain/chain.hpp"

#include <benchmark/benchmark.h>

#include <unordered_map>

#include "bench/resident.hpp"
#include "blockchain/owner-index.hpp"
#include "platform/random.hpp"
#include "tests/support/chain-walk.hpp"

namespace {

using blockchain::Block;
using blockchain::Chain;

// The store of every chain built here (as one node's BlockCache would hold
// them), with a genesis block.
blockchain::BlockCacheMap& store() {
  static auto* blocks = [] {
    auto* made = new blockchain::BlockCacheMap;
    blockchain::InitLedger(*made);
    return made;
  }();
  return *blocks;
}

struct LongChain {
  Chain chain{store()};
  std::unordered_map<uint64_t, Block> bare;  // the same blocks, for the reference walk
};

// A chain of `length` blocks above genesis; each with one transaction when
// `with_txs`. Built once per length, shared by all benchmarks.
LongChain& chainOf(size_t length, bool with_txs) {
  static std::unordered_map<size_t, std::unique_ptr<LongChain>> built;
  size_t key = length * 2 + (with_txs ? 1 : 0);
  auto& slot = built[key];
  if (slot) return *slot;
  slot = std::make_unique<LongChain>();
  Block parent = *store().Lookup(0);
  slot->bare.emplace(0, parent);
  for (size_t i = 0; i < length; ++i) {
    Block block;
    block.Timestamp = static_cast<double>(i);
    block.MinerAddress = "bench-" + std::to_string(i % 7);
    block.UUID = platform::Random64();
    block.Height = parent.Height + 1;
    block.ParentUUID = parent.UUID;
    if (with_txs)
      block.AddTransaction(
          {static_cast<uint32_t>(i % 5000), static_cast<uint32_t>(i / 5000), "payload"});
    store().Store(block);
    slot->bare.emplace(block.UUID, block);
    parent = std::move(block);
  }
  slot->chain.TrySwitchHead(parent.UUID);
  slot->chain.WaitForOwnerIndex();
  return *slot;
}

void BM_BareParentWalk(benchmark::State& state) {
  auto& c = chainOf(static_cast<size_t>(state.range(0)), true);
  uint64_t head = c.chain.HeadUUID();
  for (auto _ : state) {
    uint64_t uuid = head;
    size_t steps = 0;
    for (;;) {
      const Block& block = c.bare.find(uuid)->second;
      if (block.UUID == 0) break;
      uuid = block.ParentUUID;
      ++steps;
    }
    benchmark::DoNotOptimize(steps);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListOwners(benchmark::State& state) {
  auto& c = chainOf(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(c.chain.ListOwners());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListTxsOwnedByWholeChain(benchmark::State& state) {
  auto& c = chainOf(static_cast<size_t>(state.range(0)), true);
  // Owner 4999's nonce-0 transaction is near the bottom: the walk covers the chain.
  for (auto _ : state) benchmark::DoNotOptimize(c.chain.ListTxsOwnedBy(4999));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WalkListOwners(benchmark::State& state) {
  auto& c = chainOf(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state)
    benchmark::DoNotOptimize(testing_support::WalkListOwners(store(), c.chain.Head()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WalkListTxsOwnedByWholeChain(benchmark::State& state) {
  auto& c = chainOf(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(testing_support::WalkListTxsOwnedBy(store(), c.chain.Head(), 4999));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A switch to a fork of 101 blocks from 100 below the head and back, on the
// owner index of the chain (what TrySwitchHead does after its comparison).
void BM_IndexSwitchFork100(benchmark::State& state) {
  auto& c = chainOf(static_cast<size_t>(state.range(0)), true);
  blockchain::BlockPtr head = c.chain.Head();
  blockchain::BlockPtr fork = head;
  for (int i = 0; i < 100; ++i) fork = store().Lookup(fork->ParentUUID);
  for (uint32_t i = 0; i < 101; ++i) {
    Block block;
    block.MinerAddress = "bench-fork";
    block.UUID = platform::Random64();
    block.Height = fork->Height + 1;
    block.ParentUUID = fork->UUID;
    block.AddTransaction({90000 + i, 0, "fork"});
    store().Store(block);
    fork = store().Lookup(block.UUID);
  }
  auto index = blockchain::OwnerIndex::Build(store(), head);
  for (auto _ : state) {
    index.Apply(*index.PlanMove(fork, SIZE_MAX));
    index.Apply(*index.PlanMove(head, SIZE_MAX));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// Resident memory of the owner index of a chain of N blocks with one
// transaction each, per transaction; owners as in chainOf (5,000), or a new
// owner for every transaction.
void BM_IndexResidentBytesPerTx(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const bool owner_per_tx = state.range(1) != 0;
  Block parent = *store().Lookup(0);
  for (size_t i = 0; i < length; ++i) {
    Block block;
    block.MinerAddress = "bench-index";
    block.UUID = platform::Random64();
    block.Height = parent.Height + 1;
    block.ParentUUID = parent.UUID;
    auto owner = static_cast<uint32_t>(owner_per_tx ? i : i % 5000);
    block.AddTransaction({owner, static_cast<uint32_t>(owner_per_tx ? 0 : i / 5000), "payload"});
    store().Store(block);
    parent = std::move(block);
  }
  blockchain::BlockPtr head = store().Lookup(parent.UUID);
  double per_tx = 0;
  for (auto _ : state) {
    size_t before = bench::residentBytes();
    auto index =
        std::make_unique<blockchain::OwnerIndex>(blockchain::OwnerIndex::Build(store(), head));
    per_tx = static_cast<double>(bench::residentBytes() - before) / static_cast<double>(length);
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.counters["resident_bytes_per_tx"] = per_tx;
}

void BM_Snapshot(benchmark::State& state) {
  auto& c = chainOf(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(c.chain.Snapshot());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_AvgBlockTime(benchmark::State& state) {
  auto& c = chainOf(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(c.chain.AvgBlockTime());
}

// Resident memory per stored block without transactions, with the miner
// addresses blocks really carry ("host-517").
void BM_ResidentBytesPerBlock(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  double per_block = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<blockchain::BlockCacheMap>();
    size_t before = bench::residentBytes();
    state.ResumeTiming();
    uint64_t parent = 0;
    for (size_t i = 0; i < count; ++i) {
      Block block;
      block.Timestamp = 1765700000.5 + static_cast<double>(i);
      block.MinerAddress = "alpha-517";
      block.UUID = platform::Random64();
      block.Height = static_cast<uint32_t>(i + 1);
      block.ParentUUID = parent;
      parent = block.UUID;
      cache->Store(std::move(block));
    }
    state.PauseTiming();
    per_block = static_cast<double>(bench::residentBytes() - before) / static_cast<double>(count);
    cache.reset();
    state.ResumeTiming();
  }
  state.counters["resident_bytes_per_block"] = per_block;
}

BENCHMARK(BM_BareParentWalk)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOwners)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListTxsOwnedByWholeChain)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkListOwners)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkListTxsOwnedByWholeChain)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexSwitchFork100)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexResidentBytesPerTx)
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvgBlockTime)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResidentBytesPerBlock)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
