#include "blockchain/chain.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "blockchain/owner-index.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "vorneth_config/mining.hpp"

namespace blockchain {

namespace {

// Steps from `block` to its parent in `store`; null at the genesis block or a
// broken link.
BlockPtr parentOf(const BlockCacheMap& store, const Block& block) {
  auto parent = Previous(store, block);
  return parent.ok() ? std::move(*parent) : nullptr;
}

// Truncates toward zero; a value that no int64 holds (timestamps come from other
// nodes' clocks and may be anything) gives the lowest int64, as the hardware's
// own conversion does, instead of undefined behaviour.
int64_t truncatedNanos(double nanos) {
  if (!(nanos > -0x1p63 && nanos < 0x1p63)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(nanos);
}

// The most blocks plus transactions that a switch undoes and applies to the
// owner index on the switching thread (about a millisecond); a deeper switch
// rebuilds the index on the chain's own thread.
constexpr size_t kMostInlineIndexWork = 8192;

}  // namespace

// Head switches and the owner index that follows them.
struct Chain::Indexing {
  explicit Indexing(const BlockCacheMap& store)
      : store(store), index(std::make_unique<OwnerIndex>(store)) {}

  const BlockCacheMap& store;
  // Serialises head switches with the index updates that follow them; guards
  // rebuild_pending and stopping.
  std::mutex switching;
  // With `switching`: a rebuild is wanted, or one is done, or the chain ends.
  std::condition_variable changed;
  // Queries share the index; an update and the swap to a rebuilt index
  // exclude them, each for about as long as an inline update takes.
  std::shared_mutex reading;
  std::unique_ptr<OwnerIndex> index;
  bool rebuild_pending = false;
  bool stopping = false;
  std::thread rebuilder;  // started at the first deep switch

  // Runs on `rebuilder`: builds the index of the head anew whenever a switch
  // asks for it, catches up with the switches made meanwhile, and swaps it in.
  void RebuildLoop(const std::atomic<uint64_t>& head) {
    std::unique_lock lock(switching);
    for (;;) {
      changed.wait(lock, [&] { return stopping || rebuild_pending; });
      if (stopping) return;
      BlockPtr target = store.Lookup(head.load(std::memory_order_acquire));
      lock.unlock();
      auto fresh = std::make_unique<OwnerIndex>(OwnerIndex::Build(store, target));
      lock.lock();
      if (BlockPtr now = store.Lookup(head.load(std::memory_order_acquire))) {
        auto move = fresh->PlanMove(now, kMostInlineIndexWork);
        if (!move) continue;  // another deep switch meanwhile: build again
        fresh->Apply(*move);
      }
      {
        std::unique_lock exclusive(reading);
        index.swap(fresh);
      }
      rebuild_pending = false;
      changed.notify_all();
      // The old index can be as large as the chain: free it outside the locks.
      lock.unlock();
      fresh.reset();
      lock.lock();
    }
  }
};

Chain::Chain(BlockCacheMap& blocks)
    : blocks_(blocks), indexing_(std::make_unique<Indexing>(blocks)) {}

Chain::~Chain() {
  {
    std::lock_guard lock(indexing_->switching);
    indexing_->stopping = true;
  }
  indexing_->changed.notify_all();
  if (indexing_->rebuilder.joinable()) indexing_->rebuilder.join();
}

BlockPtr Chain::Head() const { return blocks_.Lookup(HeadUUID()); }

std::vector<BlockPtr> Chain::Snapshot() const {
  std::vector<BlockPtr> blocks;
  BlockPtr current = Head();
  if (current) blocks.reserve(current->Height + 1);
  while (current) {
    blocks.push_back(current);
    if (current->UUID == 0) break;
    current = parentOf(blocks_, *current);
  }
  std::reverse(blocks.begin(), blocks.end());
  return blocks;
}

int64_t Chain::AvgBlockTime() const {
  constexpr int64_t kOneSecond = 1'000'000'000;
  // The miner calls this every check; it usually ends after a few blocks.
  std::unordered_map<std::string_view, BlockPtr> newest_by_miner;
  for (BlockPtr current = Head(); current && current->UUID != 0;
       current = parentOf(blocks_, *current)) {
    auto [it, inserted] = newest_by_miner.try_emplace(current->MinerAddress, current);
    if (!inserted) {
      const Block& newer = *it->second;
      double seconds = (newer.Timestamp - current->Timestamp) /
                       static_cast<double>(newer.Height - current->Height);
      return truncatedNanos(seconds * 1e9);
    }
  }
  return kOneSecond;
}

bool Chain::TrySwitchHead(uint64_t new_tail_uuid) {
  std::optional<OwnerIndex> none;
  bool switched = switchHead(new_tail_uuid, none);
  if (switched && head_moved_) head_moved_();
  return switched;
}

bool Chain::TrySwitchHead(uint64_t new_tail_uuid, OwnerIndex index) {
  std::optional<OwnerIndex> built(std::move(index));
  bool switched = switchHead(new_tail_uuid, built);
  if (switched && head_moved_) head_moved_();
  return switched;
}

bool Chain::switchHead(uint64_t new_tail_uuid, std::optional<OwnerIndex>& built) {
  BlockPtr candidate = blocks_.Lookup(new_tail_uuid);
  if (!candidate) return false;
  Indexing& ix = *indexing_;
  std::unique_lock lock(ix.switching);
  BlockPtr current = blocks_.Lookup(head_.load(std::memory_order_acquire));
  if (current && current->Height >= candidate->Height) return false;
  head_.store(new_tail_uuid, std::memory_order_release);
  stats_.switches.Add();
  if (!ix.rebuild_pending && built && built->TipUUID() == new_tail_uuid) {
    // The caller built the index of this very block: it replaces the old one,
    // which goes (into `built`) to be freed outside the locks.
    std::unique_lock exclusive(ix.reading);
    std::swap(*ix.index, *built);
    return true;
  }
  if (!ix.rebuild_pending) {
    // Planning only reads the index, which changes only under `switching`.
    if (auto move = ix.index->PlanMove(candidate, kMostInlineIndexWork)) {
      stats_.switch_depth.Observe(static_cast<double>(move->undo));
      std::unique_lock exclusive(ix.reading);
      ix.index->Apply(*move);
      return true;
    }
  }
  ix.rebuild_pending = true;
  if (!ix.rebuilder.joinable())
    ix.rebuilder = std::thread([this] { indexing_->RebuildLoop(head_); });
  ix.changed.notify_all();
  return true;
}

uint64_t Chain::OwnerIndexTip() const {
  std::shared_lock shared(indexing_->reading);
  return indexing_->index->TipUUID();
}

BlockPtr Chain::BlockAtHeight(uint32_t height) const {
  std::optional<uint64_t> uuid;
  {
    std::shared_lock shared(indexing_->reading);
    uuid = indexing_->index->UUIDAtHeight(height);
  }
  return uuid ? blocks_.Lookup(*uuid) : nullptr;
}

std::vector<OwnerEntry> Chain::ListOwners() const {
  std::shared_lock shared(indexing_->reading);
  return indexing_->index->ListOwners();
}

std::optional<std::vector<OwnedTx>> Chain::ListTxsOwnedBy(uint32_t owner) const {
  std::shared_lock shared(indexing_->reading);
  return indexing_->index->ListTxsOwnedBy(owner);
}

std::optional<uint32_t> Chain::NextNonceAbove(uint64_t parent_uuid, uint32_t owner) const {
  std::shared_lock shared(indexing_->reading);
  if (indexing_->index->TipUUID() != parent_uuid) return std::nullopt;
  return indexing_->index->NextNonceOf(owner);
}

BlockPtr Chain::BlockHolding(uint32_t owner, uint32_t nonce) const {
  std::shared_lock shared(indexing_->reading);
  return indexing_->index->BlockHolding(owner, nonce);
}

void Chain::WaitForOwnerIndex() const {
  std::unique_lock lock(indexing_->switching);
  indexing_->changed.wait(lock, [&] { return !indexing_->rebuild_pending; });
}

Block ForkFrom(const BlockCacheMap& store, uint64_t parent_uuid) {
  BlockPtr parent = store.Lookup(parent_uuid);
  Block child;
  child.Timestamp = platform::NowSeconds();
  child.MinerAddress = vorneth_config::MinerAddress();
  child.UUID = platform::Random64();
  child.Height = (parent ? parent->Height : 0) + 1;
  child.ParentUUID = parent_uuid;
  return child;
}

}  // namespace blockchain
