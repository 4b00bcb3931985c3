#include "blockchain/block.hpp"

#include <fmt/core.h>

#include <libcuckoo/cuckoohash_map.hh>

#include "platform/clock.hpp"
#include "vorneth_config/mining.hpp"

namespace blockchain {

namespace {

// Block UUIDs are random 64-bit values but the genesis block and hand-built test
// chains use small ones; mixing keeps the cuckoo buckets balanced for both.
struct MixHash {
  size_t operator()(uint64_t x) const {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
};

}  // namespace

struct BlockCacheMap::Impl {
  libcuckoo::cuckoohash_map<uint64_t, BlockPtr, MixHash> map;
};

BlockCacheMap::BlockCacheMap() : impl_(std::make_unique<Impl>()) {}
BlockCacheMap::~BlockCacheMap() = default;

void BlockCacheMap::Store(Block block) { Store(std::make_shared<const Block>(std::move(block))); }

void BlockCacheMap::Store(BlockPtr block) {
  uint64_t uuid = block->UUID;
  impl_->map.insert_or_assign(uuid, std::move(block));
}

bool BlockCacheMap::StoreIfAbsent(BlockPtr block) {
  uint64_t uuid = block->UUID;
  return impl_->map.insert(uuid, std::move(block));
}

BlockPtr BlockCacheMap::Lookup(uint64_t uuid) const {
  BlockPtr found;
  impl_->map.find_fn(uuid, [&](const BlockPtr& stored) { found = stored; });
  return found;
}

bool BlockCacheMap::Contains(uint64_t uuid) const { return impl_->map.contains(uuid); }

void BlockCacheMap::Erase(uint64_t uuid) { impl_->map.erase(uuid); }

size_t BlockCacheMap::Size() const { return impl_->map.size(); }

void BlockCacheMap::Reserve(size_t count) { impl_->map.reserve(count); }

BlockCacheMap BlockCache;
BlockCacheMap BlockCacheDetached;

platform::Result<BlockPtr> Previous(const Block& block) {
  if (block.UUID == 0) return platform::Error{"创世区块没有父区块"};
  BlockPtr parent = BlockCache.Lookup(block.ParentUUID);
  // Writers keep every stored block's parent stored; a missing one ends a walk
  // instead of crashing it.
  if (!parent) return platform::Error{fmt::format("parent block {} not found", block.ParentUUID)};
  return parent;
}

uint32_t nextNonceOf(const Block& tail, uint32_t owner) {
  const Block* current = &tail;
  BlockPtr holder;
  while (current->Height != 0) {
    const auto& txs = current->Transactions;
    for (auto it = txs.rbegin(); it != txs.rend(); ++it) {
      if (it->OwnerID == owner) return it->Nonce + 1;
    }
    auto parent = Previous(*current);
    if (!parent.ok()) return 0;
    holder = std::move(*parent);
    current = holder.get();
  }
  return 0;
}

Block MakeGenesisBlock() {
  Block genesis;
  genesis.Timestamp = platform::NowSeconds();
  genesis.MinerAddress = vorneth_config::MinerAddress();
  return genesis;
}

void InitLedger() { BlockCache.Store(MakeGenesisBlock()); }

}  // namespace blockchain
