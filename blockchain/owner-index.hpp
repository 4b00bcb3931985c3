// The owner index of one chain: every owner and every transaction of the chain
// in chain order, so that the owner queries answer in time proportional to
// their answer instead of walking the chain, and the chain's blocks by height.
// It follows a head block by block:
// a move to another head undoes the blocks that leave the chain and applies
// those that join it.
//
// An OwnerIndex is not safe for concurrent use; Chain guards its own. Queries
// on a const index may run concurrently with each other.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"

namespace blockchain {

class OwnerIndex {
 public:
  // The index of the chain of `store` that is only the genesis block (nothing
  // indexed: no walk examines the genesis block). `store` outlives the index.
  explicit OwnerIndex(const BlockCacheMap& store) : store_(&store) {}
  OwnerIndex(const OwnerIndex&) = delete;
  OwnerIndex& operator=(const OwnerIndex&) = delete;
  OwnerIndex(OwnerIndex&&) = default;
  OwnerIndex& operator=(OwnerIndex&&) = default;

  // The index of the chain that ends at `head`, a block of `store`, built by
  // walking it down to the genesis block, or to a parent that is missing or not
  // one height below its child, which the writers never store (the walk ends
  // there). O(chain).
  static OwnerIndex Build(const BlockCacheMap& store, BlockPtr head);

  // The index of the chain made of `path`, its blocks above the genesis block
  // oldest first, each the parent of the next; the blocks are in `store` by
  // the time the index is used. Reads nothing from `store`. O(path).
  static OwnerIndex FromPath(const BlockCacheMap& store, std::span<const Block* const> path);

  // The blocks to undo and to apply to move the tip to another block.
  struct Move {
    size_t undo = 0;
    std::vector<BlockPtr> apply;  // oldest first
  };

  // The move to `new_tip`, found by walking down from it to the indexed chain,
  // when its blocks plus their transactions (both those undone and those
  // applied) come to at most `max_work`; nullopt otherwise, and when the walk
  // meets a parent that Build would stop at. Reads the index's store.
  std::optional<Move> PlanMove(const BlockPtr& new_tip, size_t max_work) const;

  // Makes a move planned on this index, unchanged since.
  void Apply(const Move& move);

  // Makes `child`, a child of the tip one height above it (on an index of the
  // genesis block alone: a block of height 1 whose parent is 0), the tip; it
  // is in the store by the time the index is used. Reads nothing from the
  // store. O(its transactions).
  void Extend(const Block& child) { applyBlock(child); }

  uint64_t TipUUID() const { return path_.empty() ? 0 : path_.back(); }

  // The UUID of the chain's block at `height`: 0 (the genesis block) for
  // height 0, nullopt above the tip and below the oldest indexed block. O(1).
  std::optional<uint64_t> UUIDAtHeight(uint32_t height) const {
    if (height == 0) return uint64_t{0};
    if (path_.empty() || height < base_height_ || height > tip_height_) return std::nullopt;
    return path_[height - base_height_];
  }

  // What the chain walks answer for a head at the tip; see Chain.
  std::vector<OwnerEntry> ListOwners() const;
  std::optional<std::vector<OwnedTx>> ListTxsOwnedBy(uint32_t owner) const;
  // One past the nonce of `owner`'s latest transaction, 0 when it has none.
  uint32_t NextNonceOf(uint32_t owner) const;
  // The newest block of the chain that holds a transaction of `owner` with
  // `nonce`; null when none does. Time in proportion to the owner's
  // transactions newer than it.
  BlockPtr BlockHolding(uint32_t owner, uint32_t nonce) const;

 private:
  // Where a transaction stands: its block's position in path_ and its own
  // position in that block.
  struct TxRef {
    uint32_t block = 0;
    uint32_t index = 0;
  };
  struct OwnerTxs {
    std::vector<TxRef> txs;  // chain order
    // For every block holding a nonce-0 transaction of the owner: the position
    // in txs of the owner's first transaction in that block. The queries stop
    // after the newest of them.
    std::vector<uint32_t> first_tx_blocks;
  };
  struct FirstSeen {
    uint32_t owner = 0;
    uint32_t height = 0;
  };

  void applyBlock(const Block& block);
  void undoBlock();
  // The block at `position` in path_, from the store, which never drops one.
  BlockPtr blockAt(uint32_t position) const { return store_->Lookup(path_[position]); }

  const BlockCacheMap* store_;  // a pointer, so that an index can be moved
  // The UUIDs of the chain's blocks above the genesis block, oldest first: a
  // block's position is its height minus base_height_. A deque, so that growing
  // never moves the whole chain at once.
  std::deque<uint64_t> path_;
  uint32_t base_height_ = 1;
  uint32_t tip_height_ = 0;
  boost::unordered_flat_map<uint32_t, OwnerTxs> owners_;
  // Every owner once, in the order of its earliest transaction.
  std::vector<FirstSeen> first_seen_;
};

}  // namespace blockchain
