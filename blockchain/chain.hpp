// The chain handle. A chain is the path from its head block down through
// ParentUUID links to the genesis block, all of it in one block store (the
// node's BlockCache), which the chain is given when it is made; Chain names
// the head and answers the questions about the chain by walking it, except the
// owner queries and the block at a height, which an index kept beside the
// chain answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "blockchain/block.hpp"
#include "platform/metrics.hpp"

namespace blockchain {

// An owner with the confirmation score of the block holding its earliest
// transaction in the chain.
struct OwnerEntry {
  uint32_t OwnerID = 0;
  uint32_t ConfirmationScore = 0;
  friend bool operator==(const OwnerEntry&, const OwnerEntry&) = default;
};

// A transaction of the chain with the confirmation score of its block.
struct OwnedTx {
  Transaction Tx;
  uint32_t ConfirmationScore = 0;
  friend bool operator==(const OwnedTx&, const OwnedTx&) = default;
};

class OwnerIndex;

// A Chain is safe for concurrent access from multiple threads without any
// external synchronization: the head is one atomic word, the walks read only
// the chain's store, whose blocks never change, and the owner index has its own locks.
// A head switch during a query does not affect it. Not copyable.
//
// The owner index follows the head. A switch that undoes and applies few blocks
// updates it before TrySwitchHead returns; a deeper one (a restore, a first
// pull of a long chain) hands it to a thread of the chain's own, which builds
// the index anew, so that no O(chain) work runs on the caller's thread. Until
// that thread is done the owner queries answer as of the head before.
class Chain {
 public:
  // A chain on `blocks`, which holds its genesis block under UUID 0 and
  // outlives the chain; the head is the genesis block.
  explicit Chain(BlockCacheMap& blocks);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // The store that holds the chain's blocks (the node's BlockCache). Those who
  // extend the chain store the new blocks there before they switch the head.
  BlockCacheMap& Blocks() const { return blocks_; }

  // The UUID of the head block, read atomically.
  uint64_t HeadUUID() const { return head_.load(std::memory_order_acquire); }

  // The head block.
  BlockPtr Head() const;

  // Every block from the genesis block to the head, oldest first.
  std::vector<BlockPtr> Snapshot() const;

  // The pace of the chain near the head in nanoseconds: between the newest two
  // blocks of the first miner found twice walking down from the head, the time
  // difference over the height difference; one second when no miner repeats.
  int64_t AvgBlockTime() const;

  // Moves the head to the stored block `new_tail_uuid` if it is strictly higher
  // than the current head; the comparison and the store are one atomic step
  // with respect to other switches. Returns whether the head now names that
  // block.
  bool TrySwitchHead(uint64_t new_tail_uuid);

  // As TrySwitchHead, with the owner index of that very block built by the
  // caller (OwnerIndex::FromPath): for the start-up restore, which builds it
  // while it stores the blocks. Returns whether the head now names the block.
  bool TrySwitchHead(uint64_t new_tail_uuid, OwnerIndex index);

  // Calls `observer` after every switch of the head, on the switching thread,
  // outside the chain's locks; it must be quick and must not switch the head.
  // Set once, before anything else uses the chain.
  void OnHeadMoved(std::function<void()> observer) { head_moved_ = std::move(observer); }

  // Every owner with a transaction above the genesis block, once, ordered by
  // the position of its earliest transaction (the first to appear first), each
  // with the confirmation score of the block holding that transaction. Time in
  // proportion to the answer.
  std::vector<OwnerEntry> ListOwners() const;

  // The owner's transactions from the head downwards, each block's in the
  // block's order, stopping after the newest block that holds a nonce-0
  // transaction of the owner. nullopt (absent) when nothing matches. Time in
  // proportion to the answer.
  std::optional<std::vector<OwnedTx>> ListTxsOwnedBy(uint32_t owner) const;

  // The nonce of `owner`'s next transaction in a child of the block
  // `parent_uuid`, as nextNonceOf walks it; nullopt when the owner index does
  // not stand at that block (it is catching up with a deep switch, or the head
  // has moved on).
  std::optional<uint32_t> NextNonceAbove(uint64_t parent_uuid, uint32_t owner) const;

  // The newest block of the chain that holds a transaction of `owner` with
  // `nonce`, as of OwnerIndexTip; null when none does.
  BlockPtr BlockHolding(uint32_t owner, uint32_t nonce) const;

  // The block at `height` on the chain, from the index kept beside it (so in
  // constant time, and as of OwnerIndexTip); null above it.
  BlockPtr BlockAtHeight(uint32_t height) const;

  // The block that the owner queries answer for: the head, or while the index
  // catches up with a deep switch, the head before it. Moves only to higher
  // blocks, so two queries made while it reads the same answer alike.
  uint64_t OwnerIndexTip() const;

  // Blocks until the owner index stands at the head as it is now or later. For
  // the start-up restore, which should not open the node with an index behind.
  void WaitForOwnerIndex() const;

  // Blocks this node mined and stored, and head switches with the number of
  // blocks each one took off the chain (0 for a switch to a child of the
  // head; not observed for the deep switches that the index catches up with
  // in the background).
  struct Stats {
    platform::Counter mined;
    platform::Counter switches;
    platform::Histogram switch_depth{platform::kDepthBounds};
  };
  Stats& Counts() { return stats_; }
  const Stats& Counts() const { return stats_; }

 private:
  struct Indexing;

  // Switches the head; takes `built` as the new owner index when it is that
  // block's, leaving the old index in it.
  bool switchHead(uint64_t new_tail_uuid, std::optional<OwnerIndex>& built);

  BlockCacheMap& blocks_;
  std::function<void()> head_moved_;
  std::atomic<uint64_t> head_{0};
  std::unique_ptr<Indexing> indexing_;
  Stats stats_;
};

// A new, unstored child of the block `parent_uuid` of `store`: the current
// time, this node's miner address, a fresh random UUID, the parent's height
// plus one, and no transaction list.
Block ForkFrom(const BlockCacheMap& store, uint64_t parent_uuid);

}  // namespace blockchain
