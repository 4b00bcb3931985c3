// Builds hand-made chains for tests in a block store that the test owns.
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

// A test's own block store, holding a genesis block, and a chain on it whose
// head is the genesis block.
struct Ledger {
  Ledger() { blockchain::InitLedger(blocks); }
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  blockchain::BlockPtr Genesis() const { return blocks.Lookup(0); }

  blockchain::BlockCacheMap blocks;
  blockchain::Chain chain{blocks};
};

// Stores a child of `parent` in `store` and returns it. Its UUID is random
// (odd, so never 0).
inline blockchain::BlockPtr StoreChild(blockchain::BlockCacheMap& store,
                                       const blockchain::Block& parent, BlockSpec spec) {
  blockchain::Block block;
  block.Timestamp = spec.timestamp;
  block.MinerAddress = spec.miner;
  block.UUID = platform::Random64() | 1;
  block.Height = parent.Height + 1;
  block.ParentUUID = parent.UUID;
  for (auto& tx : spec.txs) block.AddTransaction(tx);
  auto stored = std::make_shared<const blockchain::Block>(std::move(block));
  store.Store(stored);
  return stored;
}

// Stores blocks in the store of `chain` on top of its genesis block, oldest
// first, and points `chain` at the last.
inline std::vector<blockchain::BlockPtr> BuildChain(blockchain::Chain& chain,
                                                    std::vector<BlockSpec> specs) {
  std::vector<blockchain::BlockPtr> blocks{chain.Blocks().Lookup(0)};
  for (auto& spec : specs) {
    blocks.push_back(StoreChild(chain.Blocks(), *blocks.back(), std::move(spec)));
  }
  chain.TrySwitchHead(blocks.back()->UUID);
  return blocks;
}

}  // namespace testing_support
