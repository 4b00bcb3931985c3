// Two node contexts in one process share nothing: the same block UUIDs in both
// stay two different blocks, and each chain, pool and peer list answers for its
// own node only.
#include "cmd/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using blockchain::Block;
using blockchain::OwnerEntry;
using blockchain::Transaction;

// Stores blocks 1 and 2 above `node`'s genesis block, each with one
// transaction of `owner`, mined by `miner`, and makes block 2 the head.
void buildTwoBlocks(cmd::Node& node, const std::string& miner, uint32_t owner) {
  for (uint64_t uuid : {1u, 2u}) {
    Block block;
    block.MinerAddress = miner;
    block.UUID = uuid;
    block.Height = static_cast<uint32_t>(uuid);
    block.ParentUUID = uuid - 1;
    block.AddTransaction(Transaction{owner, static_cast<uint32_t>(uuid - 1), miner});
    node.BlockCache.Store(std::move(block));
  }
  ASSERT_TRUE(node.LocalChain.TrySwitchHead(2));
}

TEST(NodeContext, TwoContextsWithTheSameUUIDsSideBySide) {
  cmd::Node alpha, beta;
  buildTwoBlocks(alpha, "alpha-1", 10);
  buildTwoBlocks(beta, "beta-2", 20);
  alpha.LocalTxPool.Add({{7, 0, "only alpha"}});
  beta.ActiveNodes.Publish({"10.0.0.2"});
  Block detached;
  detached.UUID = 3;
  alpha.BlockCacheDetached.Store(detached);

  for (auto [node, miner, owner] :
       {std::tuple{&alpha, "alpha-1", 10u}, std::tuple{&beta, "beta-2", 20u}}) {
    SCOPED_TRACE(miner);
    const blockchain::Chain& chain = node->LocalChain;
    std::vector<std::string> miners;
    for (const auto& block : chain.Snapshot()) miners.push_back(block->MinerAddress);
    EXPECT_EQ(miners,
              (std::vector<std::string>{node->BlockCache.Lookup(0)->MinerAddress, miner, miner}));
    EXPECT_EQ(chain.ListOwners(), (std::vector<OwnerEntry>{{owner, 1}}));
    EXPECT_FALSE(chain.ListTxsOwnedBy(owner == 10 ? 20 : 10).has_value());
    EXPECT_EQ(chain.NextNonceAbove(2, owner), 2u);
  }
  EXPECT_EQ(alpha.LocalTxPool.List().size(), 1u);
  EXPECT_TRUE(beta.LocalTxPool.List().empty());
  EXPECT_TRUE(alpha.ActiveNodes.Snapshot()->empty());
  EXPECT_FALSE(beta.BlockCacheDetached.Contains(3));
}

}  // namespace
