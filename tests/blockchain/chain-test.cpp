/*
 * Drives a Chain over small block stores and checks what it derives from its head: the path from
 * genesis, the average block time, the owners and their transactions. BuildChain extends the chain
 * and moves its head, while StoreChild only files a block, which is how forks arise that
 * TrySwitchHead must then accept or refuse. The head may only rise in height, also when many
 * threads offer blocks at once. Queries by owner rest on an index tied to one block, which can be
 * handed in with a switch or built by the chain.
 */
#include "blockchain/chain.hpp"

#include "blockchain/owner-index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "tests/support/chain-builder.hpp"

namespace {

using blockchain::Chain;
using blockchain::OwnedTx;
using blockchain::OwnerEntry;
using blockchain::Transaction;
using testing_support::BlockSpec;
using testing_support::BuildChain;
using testing_support::Ledger;

Transaction Tx(uint32_t owner, uint32_t nonce, std::string data = "") {
  return Transaction{owner, nonce, std::move(data)};
}

TEST(ChainTest, GenesisOnlyChain) {
  Ledger ledger;
  Chain& chain = ledger.chain;
  EXPECT_EQ(chain.Head()->UUID, 0u);
  EXPECT_EQ(chain.Snapshot().size(), 1u);
  // One second in nanoseconds is the answer when no miner repeats, as on a chain without mined
  // blocks.
  EXPECT_EQ(chain.AvgBlockTime(), 1'000'000'000);
  EXPECT_TRUE(chain.ListOwners().empty());
  EXPECT_FALSE(chain.ListTxsOwnedBy(0).has_value());
}

TEST(ChainTest, SnapshotRunsFromGenesisToHead) {
  Ledger ledger;
  Chain& chain = ledger.chain;
  auto blocks = BuildChain(chain, {{}, {}, {}});
  auto snapshot = chain.Snapshot();
  ASSERT_EQ(snapshot.size(), 4u);
  // BuildChain's list begins with genesis, so three specs give four blocks and the indexes line
  // up.
  for (size_t i = 0; i < snapshot.size(); ++i) EXPECT_EQ(snapshot[i]->UUID, blocks[i]->UUID);
}

TEST(ChainTest, AvgBlockTime) {
  // The least int64_t stands for an interval that nanoseconds in 64 bits cannot express, NaN
  // included.
  constexpr int64_t kNoDuration = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::vector<BlockSpec> specs;  // oldest first
    int64_t want_ns;
  };
  // The result is the time between a miner's two nearest blocks divided by the number of blocks
  // between their heights. A negative interval is not clamped: 4.0 after 5.0 gives minus one
  // second.
  const Case cases[] = {
      // Heights 1, 2, 3 mined by A, B, A: (11.5 - 10.0) / 2 seconds.
      {"A B A", {{"A", 10.0}, {"B", 10.25}, {"A", 11.5}}, 750'000'000},
      {"single miner uses the last interval", {{"A", 1.0}, {"A", 3.0}, {"A", 3.5}}, 500'000'000},
      {"no repeated miner", {{"A", 1.0}, {"B", 2.0}, {"C", 3.0}}, 1'000'000'000},
      {"clock going backwards stays negative", {{"A", 5.0}, {"A", 4.0}}, -1'000'000'000},
      {"timestamp that no duration holds", {{"A", -1e300}, {"A", 1e300}}, kNoDuration},
      {"not a number", {{"A", std::nan("")}, {"A", 1.0}}, kNoDuration},
      // The first miner found twice from the head decides, not the deepest repeat.
      {"nearest repeat wins",
       {{"B", 0.0}, {"A", 10.0}, {"B", 20.0}, {"C", 21.0}, {"A", 40.0}},
       // walk: A(40) C B(20) A(10) -> A repeats first: (40 - 10) / 3
       10'000'000'000},
  };
  for (const auto& c : cases) {
    Ledger ledger;
    Chain& chain = ledger.chain;
    BuildChain(chain, c.specs);
    EXPECT_EQ(chain.AvgBlockTime(), c.want_ns) << c.name;
  }
}

TEST(ChainTest, TrySwitchHeadComparesHeightsOnly) {
  Ledger ledger;
  Chain& chain = ledger.chain;
  auto main_branch = BuildChain(chain, {{}, {}});
  // main_branch[0] is genesis, so this sibling of the head has height 2 as well. The child stored
  // on it below reaches height 3 and wins although it lies on another branch.
  auto same_height = testing_support::StoreChild(chain.Blocks(), *main_branch[1], {});
  EXPECT_FALSE(chain.TrySwitchHead(same_height->UUID)) << "same height";
  EXPECT_FALSE(chain.TrySwitchHead(main_branch[2]->UUID)) << "head itself";
  EXPECT_FALSE(chain.TrySwitchHead(main_branch[1]->UUID)) << "lower";
  auto fork_tip = testing_support::StoreChild(chain.Blocks(), *same_height, {});
  EXPECT_TRUE(chain.TrySwitchHead(fork_tip->UUID)) << "higher block on another branch";
  EXPECT_EQ(chain.HeadUUID(), fork_tip->UUID);
}

TEST(ChainTest, ASwitchWithABuiltIndexTakesItOnlyForThatBlock) {
  struct Case {
    const char* name;
    size_t path_blocks;  // the index is built from the first this many blocks above genesis
  };
  // With 3 the index covers the path up to the new head; with 2 it ends one block short and must
  // not be used for it. Both cases have to end in the same answers.
  for (const Case& c : {Case{"the index of the block switched to", 3},
                        Case{"the index of another block: built anew", 2}}) {
    SCOPED_TRACE(c.name);
    testing_support::Ledger ledger;
    Chain& chain = ledger.chain;
    std::vector<blockchain::BlockPtr> blocks;
    blockchain::BlockPtr tip = chain.Head();
    for (uint32_t owner : {5u, 6u, 5u}) {
      // The owners 5, 6, 5 get the nonces 0, 0, 1: the nonce is 1 only for owner 5 once a block
      // has been stored.
      tip = testing_support::StoreChild(chain.Blocks(), *tip,
                                        {.txs = {{owner, owner == 5 && blocks.size() > 0 ? 1u : 0u,
                                                  "t"}}});
      blocks.push_back(tip);
    }
    std::vector<const blockchain::Block*> path;
    // The path holds bare pointers; the shared pointers in blocks keep their targets alive.
    for (size_t i = 0; i < c.path_blocks; ++i) path.push_back(blocks[i].get());
    ASSERT_TRUE(chain.TrySwitchHead(tip->UUID,
                                    blockchain::OwnerIndex::FromPath(chain.Blocks(), path)));
    // The index may still be under construction after the switch, so the test waits before asking
    // which block it belongs to.
    chain.WaitForOwnerIndex();
    EXPECT_EQ(chain.HeadUUID(), tip->UUID);
    EXPECT_EQ(chain.OwnerIndexTip(), tip->UUID);
    EXPECT_EQ(chain.ListOwners(), (std::vector<blockchain::OwnerEntry>{{5, 2}, {6, 1}}));
    EXPECT_EQ(chain.BlockHolding(5, 1), tip);
    EXPECT_EQ(chain.BlockAtHeight(2), blocks[1]);
    // A lower block is refused, index or not.
    EXPECT_FALSE(chain.TrySwitchHead(blocks[0]->UUID,
                                     blockchain::OwnerIndex::FromPath(chain.Blocks(), {})));
  }
}

TEST(ChainTest, ConcurrentSwitchersOnlyRaiseTheHead) {
  Ledger ledger;
  Chain& chain = ledger.chain;
  // The blocks of a 2,000-block chain, offered to a fresh head by eight threads
  // in scrambled orders.
  auto blocks = BuildChain(chain, std::vector<BlockSpec>(2000));
  // Shares the store of the built chain but starts with a head of its own, which the threads then
  // raise.
  Chain racing(chain.Blocks());
  std::atomic<bool> go{false};
  std::atomic<bool> lowered{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Holds the threads until all are started, so that their offers overlap.
      while (!go.load()) {
      }
      for (size_t i = 0; i < blocks.size(); ++i) {
        // There are 2,001 blocks with genesis, and 7919 shares no factor with 2,001, so each
        // thread offers every block once. Thread 0 begins 0, 1916, 1831; thread 1 starts at 677.
        size_t pick = (i * 7919 + static_cast<size_t>(t) * 104729) % blocks.size();
        uint32_t before = racing.Head()->Height;
        racing.TrySwitchHead(blocks[pick]->UUID);
        // Other threads may raise the head between the two reads, so a greater height is fine and
        // only a drop counts as a failure.
        if (racing.Head()->Height < before) lowered = true;
      }
      racing.TrySwitchHead(blocks.back()->UUID);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_FALSE(lowered.load());
  EXPECT_EQ(racing.HeadUUID(), blocks.back()->UUID);
}

TEST(ChainTest, ListOwnersOrdersByEarliestTransaction) {
  Ledger ledger;
  Chain& chain = ledger.chain;
  BuildChain(chain, {
                        {"m", 0, {Tx(5, 0), Tx(3, 0)}},  // height 1: 5 before 3 in the block
                        {"m", 0, {Tx(9, 0), Tx(5, 1)}},  // height 2
                        {"m", 0, {Tx(3, 1)}},            // height 3 (head)
                    });
  // Owners 5 and 3 both begin at height 1, where their order inside the block decides; 9 begins at
  // height 2. The second number is the count of transactions.
  std::vector<OwnerEntry> want = {{5, 2}, {3, 2}, {9, 1}};
  EXPECT_EQ(chain.ListOwners(), want);
}

TEST(ChainTest, ListTxsOwnedByStopsAfterNonceZeroBlock) {
  Ledger ledger;
  Chain& chain = ledger.chain;
  BuildChain(chain, {
                        {"m", 0, {Tx(7, 0, "old")}},               // below the nonce-0 block
                        {"m", 0, {Tx(7, 0), Tx(8, 0), Tx(7, 1)}},  // nonce-0 block
                        {"m", 0, {Tx(7, 2), Tx(7, 3)}},
                        {"m", 0, {}},
                        {"m", 0, {Tx(7, 4), Tx(7, 5)}},  // head
                    });
  // The second number is the distance from the head: the head has height 5, so the nonce-0 block
  // at height 2 gives 3. Blocks run from newest to oldest, but inside a block the transactions
  // keep their order. The block with nonce 0 is listed in full, and "old" below it is left out.
  std::vector<OwnedTx> want = {{Tx(7, 4), 0}, {Tx(7, 5), 0}, {Tx(7, 2), 2},
                               {Tx(7, 3), 2}, {Tx(7, 0), 3}, {Tx(7, 1), 3}};
  auto got = chain.ListTxsOwnedBy(7);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
}

TEST(ChainTest, ListTxsOwnedByWithoutNonceZeroWalksToGenesis) {
  Ledger ledger;
  Chain& chain = ledger.chain;
  BuildChain(chain, {{"m", 0, {Tx(4, 3)}}, {"m", 0, {}}, {"m", 0, {Tx(4, 4)}}});
  auto got = chain.ListTxsOwnedBy(4);
  ASSERT_TRUE(got.has_value());
  // Height 1 lies two blocks below the head at height 3; the empty block between them still counts
  // towards the distance.
  std::vector<OwnedTx> want = {{Tx(4, 4), 0}, {Tx(4, 3), 2}};
  EXPECT_EQ(*got, want);
  // An owner without transactions gives no value rather than an empty list.
  EXPECT_FALSE(chain.ListTxsOwnedBy(99).has_value());
}

TEST(ChainTest, ForkFromMakesUnstoredChild) {
  Ledger ledger;
  Chain& chain = ledger.chain;
  auto blocks = BuildChain(chain, {{}});
  auto child = blockchain::ForkFrom(chain.Blocks(), blocks[1]->UUID);
  EXPECT_EQ(child.Height, 2u);
  EXPECT_EQ(child.ParentUUID, blocks[1]->UUID);
  EXPECT_FALSE(child.HasTransactions);
  // ForkFrom reads the store but does not file the child; that is left to the caller.
  EXPECT_FALSE(chain.Blocks().Contains(child.UUID));
}

}  // namespace
