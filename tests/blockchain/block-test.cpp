#include "blockchain/block.hpp"

#include <gtest/gtest.h>

#include "tests/support/chain-builder.hpp"
#include "vorneth_config/mining.hpp"

namespace {

using blockchain::Block;
using blockchain::Transaction;
using testing_support::StoreChild;

TEST(BlockTest, PreviousTestsTheOwnUUIDNotTheHeight) {
  Block claims_genesis;
  claims_genesis.Height = 5;
  auto genesis_parent = blockchain::Previous(claims_genesis);
  ASSERT_FALSE(genesis_parent.ok());
  EXPECT_EQ(genesis_parent.error().message, "创世区块没有父区块");

  auto genesis = testing_support::Genesis();
  Block height_zero;
  height_zero.UUID = 42;
  height_zero.ParentUUID = 0;
  auto parent = blockchain::Previous(height_zero);
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ((*parent)->UUID, 0u);
}

TEST(BlockTest, PreviousOfUnstoredParentFails) {
  Block orphan;
  orphan.UUID = 77;
  orphan.Height = 3;
  orphan.ParentUUID = 0xdeadbeefcafe;
  EXPECT_FALSE(blockchain::Previous(orphan).ok());
}

TEST(BlockTest, NextNonceOfTakesTheLatestTransaction) {
  auto genesis = testing_support::Genesis();
  auto b1 = StoreChild(*genesis, {"m", 0, {{1, 0, ""}, {2, 0, ""}, {1, 1, ""}}});
  auto b2 = StoreChild(*b1, {"m", 0, {{2, 4, ""}}});
  auto b3 = StoreChild(*b2, {});
  Block building = *b3;
  building.UUID = 1234;
  building.Height = b3->Height + 1;
  building.ParentUUID = b3->UUID;
  building.Transactions.clear();
  building.AddTransaction({1, 2, ""});

  EXPECT_EQ(blockchain::nextNonceOf(*b3, 1), 2u) << "last in block wins";
  EXPECT_EQ(blockchain::nextNonceOf(*b3, 2), 5u) << "far below the tail";
  EXPECT_EQ(blockchain::nextNonceOf(*b3, 3), 0u) << "never issued";
  EXPECT_EQ(blockchain::nextNonceOf(building, 1), 3u) << "counts the tail's own transactions";
}

TEST(BlockTest, NextNonceOfIgnoresGenesisTransactions) {
  Block genesis_like;
  genesis_like.AddTransaction({1, 9, ""});
  EXPECT_EQ(blockchain::nextNonceOf(genesis_like, 1), 0u);
}

TEST(MinerAddressTest, FirstLabelAndTenBitNumber) {
  struct Case {
    const char* host;
    uint64_t draw;
    const char* want;
  };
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

  a.MinerAddress = "third";
  EXPECT_FALSE(cache.StoreIfAbsent(std::make_shared<const Block>(a)));
  EXPECT_EQ(cache.Lookup(5)->MinerAddress, "second");
  a.UUID = 6;
  EXPECT_TRUE(cache.StoreIfAbsent(std::make_shared<const Block>(a)));
  EXPECT_EQ(cache.Lookup(6)->MinerAddress, "third");
}

}  // namespace
