// The owner queries of Chain, answered by its index, against the walk of the
// chain from the head (tests/support/chain-walk.hpp) on random block trees
// with random head switches, shallow ones updated in place and deep ones
// rebuilt on the chain's own thread.
#include <gtest/gtest.h>

#include <random>

#include "blockchain/chain.hpp"
#include "tests/support/chain-builder.hpp"
#include "tests/support/chain-walk.hpp"

namespace {

using blockchain::BlockPtr;
using blockchain::Chain;
using blockchain::Transaction;

constexpr uint32_t kOwners[] = {0, 1, 2, 3, 4, 4'000'000'000u};

// Owners, nonces and list shapes drawn from a few values, so that owners meet
// in blocks, nonce 0 recurs (in one block, too) and lists are absent or empty.
testing_support::BlockSpec randomSpec(std::mt19937_64& rng) {
  testing_support::BlockSpec spec;
  size_t count = rng() % 5;
  for (size_t i = 0; i < count; ++i) {
    uint32_t owner = kOwners[rng() % std::size(kOwners)];
    auto nonce = static_cast<uint32_t>(rng() % 4);
    spec.txs.push_back(Transaction{owner, nonce, std::to_string(rng() % 1000)});
  }
  return spec;
}

BlockPtr storeRandomChild(blockchain::BlockCacheMap& store, std::mt19937_64& rng,
                          const BlockPtr& parent) {
  auto spec = randomSpec(rng);
  blockchain::Block child;
  child.UUID = rng() | 1;
  child.Height = parent->Height + 1;
  child.ParentUUID = parent->UUID;
  child.Transactions = std::move(spec.txs);
  // An empty list or none: both must index alike.
  child.HasTransactions = !child.Transactions.empty() || rng() % 2 == 0;
  auto stored = std::make_shared<const blockchain::Block>(std::move(child));
  store.Store(stored);
  return stored;
}

// Every owner query of `chain` equals the walk from its head.
void expectIndexEqualsWalk(const Chain& chain, const std::string& where) {
  chain.WaitForOwnerIndex();
  BlockPtr head = chain.Head();
  const blockchain::BlockCacheMap& store = chain.Blocks();
  EXPECT_EQ(chain.ListOwners(), testing_support::WalkListOwners(store, head)) << where;
  // The index by height names the chain's blocks, and nothing above the head.
  for (BlockPtr block = head;; block = *blockchain::Previous(store, *block)) {
    EXPECT_EQ(chain.BlockAtHeight(block->Height), block) << where << ", height " << block->Height;
    if (block->UUID == 0) break;
  }
  EXPECT_EQ(chain.BlockAtHeight(head->Height + 1), nullptr) << where;
  for (uint32_t owner : {0u, 1u, 2u, 3u, 4u, 4'000'000'000u, 77u}) {
    EXPECT_EQ(chain.ListTxsOwnedBy(owner), testing_support::WalkListTxsOwnedBy(store, head, owner))
        << where << ", owner " << owner;
    EXPECT_EQ(chain.NextNonceAbove(head->UUID, owner), blockchain::nextNonceOf(store, *head, owner))
        << where << ", owner " << owner;
  }
}

TEST(OwnerIndexTest, EqualsTheWalkOnRandomForksAndSwitches) {
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    std::mt19937_64 rng(seed);
    testing_support::Ledger ledger;
    Chain& chain = ledger.chain;
    std::vector<BlockPtr> blocks{ledger.Genesis()};
    for (int step = 0; step < 300; ++step) {
      // Mostly on the head, otherwise on any block: forks of every depth.
      BlockPtr parent = rng() % 10 < 7 ? chain.Head() : blocks[rng() % blocks.size()];
      blocks.push_back(storeRandomChild(ledger.blocks, rng, parent));
      BlockPtr offered = rng() % 4 == 0 ? blocks[rng() % blocks.size()] : blocks.back();
      chain.TrySwitchHead(offered->UUID);
      expectIndexEqualsWalk(chain,
                            "seed " + std::to_string(seed) + " step " + std::to_string(step));
    }
  }
}

// Branches longer than a switch updates in place: the index is rebuilt off the
// switching thread, catching up with the switches made meanwhile.
TEST(OwnerIndexTest, EqualsTheWalkAfterDeepSwitches) {
  std::mt19937_64 rng(99);
  testing_support::Ledger ledger;
  Chain& chain = ledger.chain;
  auto branchOf = [&](BlockPtr from, size_t length) {
    for (size_t i = 0; i < length; ++i) from = storeRandomChild(ledger.blocks, rng, from);
    return from;
  };
  BlockPtr genesis = ledger.Genesis();
  BlockPtr first = branchOf(genesis, 5000);
  ASSERT_TRUE(chain.TrySwitchHead(first->UUID));
  expectIndexEqualsWalk(chain, "first deep switch");

  // A rival from low in the chain, then blocks on it before the rebuild is done.
  BlockPtr rival = branchOf(genesis, 5100);
  ASSERT_TRUE(chain.TrySwitchHead(rival->UUID));
  for (int i = 0; i < 5; ++i) {
    rival = branchOf(rival, 1);
    ASSERT_TRUE(chain.TrySwitchHead(rival->UUID));
  }
  expectIndexEqualsWalk(chain, "rival with blocks on top");

  // A shallow fork of the rebuilt index is again followed in place.
  BlockPtr fork_point = chain.Head();
  for (int i = 0; i < 30; ++i) fork_point = ledger.blocks.Lookup(fork_point->ParentUUID);
  ASSERT_TRUE(chain.TrySwitchHead(branchOf(fork_point, 40)->UUID));
  expectIndexEqualsWalk(chain, "shallow fork");
}

// Never made by the node's writers (a parent is one height below its child),
// but the index's walk must end and its answers stay those of the blocks it met.
TEST(OwnerIndexTest, LoopOfParentLinksEnds) {
  testing_support::Ledger ledger;
  std::mt19937_64 rng(7);
  uint64_t p = rng() | 1, q = rng() | 1;
  auto store = [&](uint64_t uuid, uint32_t height, uint64_t parent, uint32_t owner) {
    blockchain::Block block;
    block.UUID = uuid;
    block.Height = height;
    block.ParentUUID = parent;
    block.AddTransaction(Transaction{owner, 0, ""});
    ledger.blocks.Store(block);
  };
  store(p, 2, q, 20);
  store(q, 1, p, 10);
  Chain& chain = ledger.chain;
  // The switch's walk from p meets the loop and leaves the index to a rebuild,
  // whose walk ends where the heights stop falling.
  ASSERT_TRUE(chain.TrySwitchHead(p));
  chain.WaitForOwnerIndex();
  std::vector<blockchain::OwnerEntry> want = {{10, 1}, {20, 0}};
  EXPECT_EQ(chain.ListOwners(), want);
}

}  // namespace
