/*
 * Checks the rules that hang on single blocks and the maps that store them: finding a parent,
 * working out an owner's next nonce by walking back through parents, and refusing timestamps that
 * are not finite. Ledger supplies a block store with a genesis block, and StoreChild files further
 * blocks without a chain head being involved. The cache tests use their own maps to fix
 * replacement, sharing and the order of eviction, and one table covers how a miner address is
 * formed.
 */
#include "blockchain/block.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/chain-builder.hpp"
#include "vorneth_config/mining.hpp"

namespace {

using blockchain::Block;
using blockchain::Transaction;
using testing_support::StoreChild;

TEST(BlockTest, PreviousTestsTheOwnUUIDNotTheHeight) {
  testing_support::Ledger ledger;
  // The UUID keeps its default of 0, which alone marks genesis; height 5 does not change that.
  Block claims_genesis;
  claims_genesis.Height = 5;
  auto genesis_parent = blockchain::Previous(ledger.blocks, claims_genesis);
  ASSERT_FALSE(genesis_parent.ok());
  EXPECT_EQ(genesis_parent.error().message, "创世区块没有父区块");

  // The reverse case: height 0 with a UUID of its own still has a parent, the genesis block with
  // UUID 0.
  Block height_zero;
  height_zero.UUID = 42;
  height_zero.ParentUUID = 0;
  auto parent = blockchain::Previous(ledger.blocks, height_zero);
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ((*parent)->UUID, 0u);
}

TEST(BlockTest, PreviousOfUnstoredParentFails) {
  Block orphan;
  orphan.UUID = 77;
  orphan.Height = 3;
  orphan.ParentUUID = 0xdeadbeefcafe;
  testing_support::Ledger ledger;
  EXPECT_FALSE(blockchain::Previous(ledger.blocks, orphan).ok());
}

TEST(BlockTest, NextNonceOfTakesTheLatestTransaction) {
  testing_support::Ledger ledger;
  auto& store = ledger.blocks;
  auto b1 = StoreChild(store, *ledger.Genesis(), {"m", 0, {{1, 0, ""}, {2, 0, ""}, {1, 1, ""}}});
  auto b2 = StoreChild(store, *b1, {"m", 0, {{2, 4, ""}}});
  auto b3 = StoreChild(store, *b2, {});
  // A block under construction that is not in the store. The copied transactions are cleared, so
  // its only one is nonce 2 of owner 1.
  Block building = *b3;
  building.UUID = 1234;
  building.Height = b3->Height + 1;
  building.ParentUUID = b3->UUID;
  building.Transactions.clear();
  building.AddTransaction({1, 2, ""});

  // The answer is the latest nonce plus one. Owner 1 last appears in b1 with nonce 1, giving 2;
  // owner 2 has nonce 4 in b2, giving 5.
  EXPECT_EQ(blockchain::nextNonceOf(store, *b3, 1), 2u) << "last in block wins";
  EXPECT_EQ(blockchain::nextNonceOf(store, *b3, 2), 5u) << "far below the tail";
  EXPECT_EQ(blockchain::nextNonceOf(store, *b3, 3), 0u) << "never issued";
  EXPECT_EQ(blockchain::nextNonceOf(store, building, 1), 3u)
      << "counts the tail's own transactions";
}

TEST(BlockTest, NextNonceOfIgnoresGenesisTransactions) {
  testing_support::Ledger ledger;
  // A default block has UUID 0 and so counts as genesis; its nonce 9 yields 0, not 10.
  Block genesis_like;
  genesis_like.AddTransaction({1, 9, ""});
  EXPECT_EQ(blockchain::nextNonceOf(ledger.blocks, genesis_like, 1), 0u);
}

TEST(MinerAddressTest, FirstLabelAndTenBitNumber) {
  struct Case {
    const char* host;
    uint64_t draw;
    const char* want;
  };
  // The draw is cut to its low ten bits: 1024 + 3 leaves 3, and all ones leave 1023. The label
  // ends at the first dot, so ".hidden" has an empty one.
  const Case cases[] = {
      {"alpha.lan", 517, "alpha-517"},
      {"alpha", 1024 + 3, "alpha-3"},
      {".hidden", 1023, "-1023"},
      {"node.a.b", ~uint64_t{0}, "node-1023"},
      {"", 0, "-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorneth_config::minerAddressFrom(c.host, c.draw), c.want) << c.host;
  }
}

TEST(BlockCacheTest, StoreReplacesAndLookupShares) {
  blockchain::BlockCacheMap cache;
  Block a;
  a.UUID = 5;
  a.MinerAddress = "first";
  cache.Store(a);
  a.MinerAddress = "second";
  cache.Store(a);
  auto found = cache.Lookup(5);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->MinerAddress, "second");
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_FALSE(cache.Lookup(6));

  // Changing the local block does not reach the cached one, and StoreIfAbsent leaves the entry
  // under UUID 5 alone.
  a.MinerAddress = "third";
  EXPECT_FALSE(cache.StoreIfAbsent(std::make_shared<const Block>(a)));
  EXPECT_EQ(cache.Lookup(5)->MinerAddress, "second");
  a.UUID = 6;
  EXPECT_TRUE(cache.StoreIfAbsent(std::make_shared<const Block>(a)));
  EXPECT_EQ(cache.Lookup(6)->MinerAddress, "third");
}

TEST(BlockCacheTest, BoundedMapEvictsWhatWasFiledLongestAgo) {
  auto block = [](uint64_t uuid, size_t payload) {
    Block made;
    made.UUID = uuid;
    if (payload > 0) made.AddTransaction({1, 0, std::string(payload, 'x')});
    return std::make_shared<const Block>(std::move(made));
  };
  // Measured rather than written as a number, so the byte bound is exactly three such blocks
  // whatever a block's overhead is.
  const size_t big = blockchain::FootprintOf(*block(0, 1000));
  struct Case {
    const char* name;
    blockchain::BlockCacheBound bound;
    size_t payload;
  };
  // Each case lets one limit bite and sets the other too high to matter, so both must evict in the
  // same order.
  const Case cases[] = {
      {"count", {3, size_t{1} << 30}, 0},
      {"bytes", {100, 3 * big}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blockchain::BlockCacheMap cache(c.bound);
    // Filing order, oldest first, goes 1 2 3, then 2 3 1 once 1 is filed again. Block 4 pushes out
    // 2, block 5 takes the place of the erased 3, and block 6 pushes out 1, leaving 4 5 6.
    for (uint64_t uuid = 1; uuid <= 3; ++uuid) cache.Store(block(uuid, c.payload));
    // Filed again, 1 counts from now: 2 is the oldest.
    cache.Store(block(1, c.payload));
    cache.Store(block(4, c.payload));
    EXPECT_FALSE(cache.Contains(2));
    EXPECT_TRUE(cache.Contains(1) && cache.Contains(3) && cache.Contains(4));
    // An erased entry still counts until its turn comes; then it goes instead
    // of a live one.
    cache.Erase(3);
    EXPECT_TRUE(cache.StoreIfAbsent(block(5, c.payload)));
    EXPECT_FALSE(cache.StoreIfAbsent(block(5, c.payload)));
    EXPECT_TRUE(cache.Contains(1) && cache.Contains(4) && cache.Contains(5));
    cache.Store(block(6, c.payload));
    EXPECT_FALSE(cache.Contains(1));
    EXPECT_EQ(cache.Size(), 3u);
  }
}

TEST(BlockTest, CheckReceivedRefusesTimestampsThatAreNotFinite) {
  const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  Block block;
  for (double timestamp : cases) {
    block.Timestamp = timestamp;
    EXPECT_FALSE(blockchain::CheckReceived(block).ok()) << timestamp;
  }
  // Finite values pass whatever their size or sign, negative zero included.
  for (double timestamp : {0.0, -0.0, 1765700000.5, -1.0, 1e300}) {
    block.Timestamp = timestamp;
    EXPECT_TRUE(blockchain::CheckReceived(block).ok()) << timestamp;
  }
}

}  // namespace
