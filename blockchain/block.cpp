#include "blockchain/block.hpp"

#include <cassert>

#include <fmt/core.h>

#include <cmath>
#include <deque>
#include <libcuckoo/cuckoohash_map.hh>
#include <mutex>
#include <optional>

#include "platform/clock.hpp"
#include "platform/huge-pages.hpp"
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

platform::Status CheckReceived(const Block& block) {
  if (std::isfinite(block.Timestamp)) return {};
  return platform::Corruption(
      fmt::format("区块 UUID={} 的时间戳 {} 不是有限数", block.UUID, block.Timestamp));
}

size_t FootprintOf(const Block& block) {
  size_t bytes = sizeof(Block) + block.MinerAddress.size() +
                 block.Transactions.capacity() * sizeof(Transaction);
  for (const Transaction& tx : block.Transactions) bytes += tx.Data.capacity();
  return bytes;
}

// Slots of a new map's table. libcuckoo's default (65,536 buckets and as many
// locks, about 10 MiB written at once) made each of a node's two stores cost
// some 35 ms of page faults at start; a table grows by doubling, and the
// restore sizes BlockCache's once.
constexpr size_t kInitialSlots = 64;

struct BlockCacheMap::Impl {
  // A table for a long chain is written whole as it is made: huge pages.
  libcuckoo::cuckoohash_map<uint64_t, BlockPtr, MixHash, std::equal_to<uint64_t>,
                            platform::HugePageAllocator<std::pair<const uint64_t, BlockPtr>>>
      map{kInitialSlots};

  // Bounded maps only: what was filed, oldest first, and the bytes it counts.
  // An entry that was erased or replaced meanwhile still counts until it
  // reaches the front, which only makes evictions come a little earlier.
  struct Filed {
    uint64_t uuid;
    std::weak_ptr<const Block> block;
    size_t bytes;
  };
  std::optional<BlockCacheBound> bound;
  std::mutex order_mu;
  std::deque<Filed> order;
  size_t bytes = 0;

  // Counts `block`, just filed, and evicts the oldest entries while the map
  // holds more than its bound.
  void filed(const BlockPtr& block) {
    if (!bound) return;
    std::lock_guard lock(order_mu);
    size_t block_bytes = FootprintOf(*block);
    order.push_back({block->UUID, block, block_bytes});
    bytes += block_bytes;
    while (!order.empty() && (order.size() > bound->blocks || bytes > bound->bytes)) {
      Filed& oldest = order.front();
      // Only the very block that was filed leaves; a later one under the same
      // UUID counts on its own.
      if (BlockPtr still = oldest.block.lock()) {
        map.erase_fn(oldest.uuid, [&](const BlockPtr& stored) { return stored == still; });
      }
      bytes -= oldest.bytes;
      order.pop_front();
    }
  }
};

BlockCacheMap::BlockCacheMap() : impl_(std::make_unique<Impl>()) {}
BlockCacheMap::BlockCacheMap(BlockCacheBound bound) : BlockCacheMap() { impl_->bound = bound; }
BlockCacheMap::~BlockCacheMap() = default;

void BlockCacheMap::Store(Block block) { Store(std::make_shared<const Block>(std::move(block))); }

void BlockCacheMap::Store(BlockPtr block) {
  uint64_t uuid = block->UUID;
  if (!impl_->bound) {
    impl_->map.insert_or_assign(uuid, std::move(block));
    return;
  }
  impl_->map.insert_or_assign(uuid, block);
  impl_->filed(block);
}

bool BlockCacheMap::StoreIfAbsent(BlockPtr block) {
  uint64_t uuid = block->UUID;
  if (!impl_->bound) return impl_->map.insert(uuid, std::move(block));
  if (!impl_->map.insert(uuid, block)) return false;
  impl_->filed(block);
  return true;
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

struct BlockCacheMap::Holder::Table {
  decltype(Impl::map)::locked_table locked;
};

BlockCacheMap::Holder::Holder(std::unique_ptr<Table> table) : table_(std::move(table)) {}
BlockCacheMap::Holder::Holder(Holder&&) noexcept = default;
BlockCacheMap::Holder& BlockCacheMap::Holder::operator=(Holder&&) noexcept = default;
BlockCacheMap::Holder::~Holder() = default;

void BlockCacheMap::Holder::Store(BlockPtr block) {
  auto [entry, inserted] = table_->locked.insert(block->UUID, block);
  if (!inserted) entry->second = std::move(block);
}

bool BlockCacheMap::Holder::StoreIfAbsent(BlockPtr block) {
  uint64_t uuid = block->UUID;
  return table_->locked.insert(uuid, std::move(block)).second;
}

void BlockCacheMap::Holder::Erase(uint64_t uuid) { table_->locked.erase(uuid); }

void BlockCacheMap::Holder::EraseIf(const std::function<bool(const BlockPtr&)>& which) {
  auto& locked = table_->locked;
  for (auto entry = locked.begin(); entry != locked.end();) {
    entry = which(entry->second) ? locked.erase(entry) : std::next(entry);
  }
}

const Block* BlockCacheMap::Holder::Find(uint64_t uuid) const {
  auto found = table_->locked.find(uuid);
  return found == table_->locked.end() ? nullptr : found->second.get();
}

BlockCacheMap::Holder BlockCacheMap::HoldWhole() {
  assert(!impl_->bound);
  return Holder(std::make_unique<Holder::Table>(Holder::Table{impl_->map.lock_table()}));
}

platform::Result<BlockPtr> Previous(const BlockCacheMap& store, const Block& block) {
  if (block.UUID == 0) return platform::NotFound("创世区块没有父区块");
  BlockPtr parent = store.Lookup(block.ParentUUID);
  // Writers keep every stored block's parent stored; a missing one ends a walk
  // instead of crashing it.
  if (!parent)
    return platform::NotFound(fmt::format("parent block {} not found", block.ParentUUID));
  return parent;
}

uint32_t nextNonceOf(const BlockCacheMap& store, const Block& tail, uint32_t owner) {
  const Block* current = &tail;
  BlockPtr holder;
  while (current->Height != 0) {
    const auto& txs = current->Transactions;
    for (auto it = txs.rbegin(); it != txs.rend(); ++it) {
      if (it->OwnerID == owner) return it->Nonce + 1;
    }
    auto parent = Previous(store, *current);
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

void InitLedger(BlockCacheMap& store) { store.Store(MakeGenesisBlock()); }

}  // namespace blockchain
