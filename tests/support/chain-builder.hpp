// Builds hand-made chains in the process-wide BlockCache for tests. Every block
// gets a fresh random UUID, so chains of different tests never meet.
#pragma once

#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "platform/random.hpp"

namespace testing_support {

struct BlockSpec {
  std::string miner = "m";
  double timestamp = 0;
  std::vector<blockchain::Transaction> txs = {};
};

// Stores a child of `parent` and returns it.
inline blockchain::BlockPtr StoreChild(const blockchain::Block& parent, BlockSpec spec) {
  blockchain::Block block;
  block.Timestamp = spec.timestamp;
  block.MinerAddress = spec.miner;
  block.UUID = platform::Random64() | 1;
  block.Height = parent.Height + 1;
  block.ParentUUID = parent.UUID;
  for (auto& tx : spec.txs) block.AddTransaction(tx);
  auto stored = std::make_shared<const blockchain::Block>(std::move(block));
  blockchain::BlockCache.Store(stored);
  return stored;
}

// Ensures the genesis block exists and returns it.
inline blockchain::BlockPtr Genesis() {
  if (!blockchain::BlockCache.Contains(0)) blockchain::InitLedger();
  return blockchain::BlockCache.Lookup(0);
}

// Stores blocks on top of genesis, oldest first, and points `chain` at the last.
inline std::vector<blockchain::BlockPtr> BuildChain(blockchain::Chain& chain,
                                                    std::vector<BlockSpec> specs) {
  std::vector<blockchain::BlockPtr> blocks{Genesis()};
  for (auto& spec : specs) blocks.push_back(StoreChild(*blocks.back(), std::move(spec)));
  chain.TrySwitchHead(blocks.back()->UUID);
  return blocks;
}

}  // namespace testing_support
