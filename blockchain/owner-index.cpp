/*
 * Keeps, for one path of blocks, where each owner's transactions lie, as pairs of path position
 * and index within the block. Building and moving both go through applyBlock, which appends at the
 * tip, and undoBlock, which takes the tip off again. A head switch is first planned without
 * changing anything, then applied to the same unchanged index. Queries read the references from
 * the newest end and fetch the blocks they need.
 */
#include "blockchain/owner-index.hpp"

#include <algorithm>
#include <cassert>

namespace blockchain {

namespace {

// The writers of BlockCache store only children one height above their parent.
// Walks stop where that fails, so that even a loop of parent links ends.
bool isParent(const Block& parent, const Block& child) {
  // Widened to 64 bits so that the greatest height plus one does not wrap to 0.
  return uint64_t{parent.Height} + 1 == child.Height;
}

}  // namespace

// `path` must run from the oldest block to the newest, since positions count up from its front.
OwnerIndex OwnerIndex::FromPath(const BlockCacheMap& store, std::span<const Block* const> path) {
  OwnerIndex index(store);
  if (!path.empty()) index.base_height_ = path.front()->Height;
  for (const Block* block : path) index.applyBlock(*block);
  return index;
}

// Walks down from the head and stops before the block with UUID 0, or early at a missing or
// ill-fitting parent; the index then covers only the part above. A null head gives an empty index.
OwnerIndex OwnerIndex::Build(const BlockCacheMap& store, BlockPtr head) {
  std::vector<BlockPtr> blocks;
  if (head) blocks.reserve(head->Height);
  for (BlockPtr current = std::move(head); current && current->UUID != 0;) {
    blocks.push_back(current);
    auto parent = Previous(store, *current);
    if (!parent.ok() || !isParent(**parent, *current)) break;
    current = std::move(*parent);
  }
  OwnerIndex index(store);
  if (!blocks.empty()) index.base_height_ = blocks.back()->Height;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) index.applyBlock(**it);
  return index;
}

// Walks down from the new tip to the first indexed block. With heights 1 to 5 indexed and a new
// tip at 6 that forks off above 3, `keep` is 3, `undo` is 2 and `apply` holds the new 4, 5 and 6.
// Gives nothing when a parent is missing or the blocks and transactions to touch exceed
// `max_work`.
std::optional<OwnerIndex::Move> OwnerIndex::PlanMove(const BlockPtr& new_tip,
                                                     size_t max_work) const {
  // The height check comes first because the subtraction is unsigned; the UUID tells an indexed
  // block from a sibling at its height.
  auto positionOf = [&](const Block& block) -> std::optional<size_t> {
    if (block.Height < base_height_) return std::nullopt;
    size_t position = block.Height - base_height_;
    if (position >= path_.size() || path_[position] != block.UUID) return std::nullopt;
    return position;
  };

  Move move;
  size_t work = 0;
  size_t keep = 0;  // indexed blocks that stay
  for (BlockPtr current = new_tip; current->UUID != 0;) {
    if (auto position = positionOf(*current)) {
      keep = *position + 1;
      break;
    }
    work += 1 + current->Transactions.size();
    if (work > max_work) return std::nullopt;
    move.apply.push_back(current);
    auto parent = Previous(*store_, *current);
    if (!parent.ok() || !isParent(**parent, *current)) return std::nullopt;
    current = std::move(*parent);
  }
  for (size_t i = path_.size(); i > keep; --i) {
    BlockPtr leaving = blockAt(static_cast<uint32_t>(i - 1));
    work += 1 + (leaving ? leaving->Transactions.size() : 0);
    if (work > max_work) return std::nullopt;
  }
  move.undo = path_.size() - keep;
  std::reverse(move.apply.begin(), move.apply.end());
  return move;
}

// Undo must come first, as applyBlock only appends at the end of the path.
void OwnerIndex::Apply(const Move& move) {
  for (size_t i = 0; i < move.undo; ++i) undoBlock();
  for (const BlockPtr& block : move.apply) applyBlock(*block);
}

void OwnerIndex::applyBlock(const Block& block) {
  if (path_.empty()) base_height_ = block.Height;
  const auto position = static_cast<uint32_t>(path_.size());
  const auto& txs = block.Transactions;
  for (uint32_t i = 0; i < txs.size(); ++i) {
    OwnerTxs& owned = owners_[txs[i].OwnerID];
    if (owned.txs.empty()) first_seen_.push_back({txs[i].OwnerID, block.Height});
    owned.txs.push_back({position, i});
    if (txs[i].Nonce != 0) continue;
    // Holds, per block with a nonce-0 transaction of the owner, the index in `txs` of the owner's
    // first reference in that block. If 5 references exist and the block adds nonces 7, 0, 1, the
    // entry is 5, not 6.
    const auto& starts = owned.first_tx_blocks;
    if (!starts.empty() && owned.txs[starts.back()].block == position) continue;  // block known
    auto first_in_block = static_cast<uint32_t>(owned.txs.size() - 1);
    while (first_in_block > 0 && owned.txs[first_in_block - 1].block == position) --first_in_block;
    owned.first_tx_blocks.push_back(first_in_block);
  }
  path_.push_back(block.UUID);
  tip_height_ = block.Height;
}

void OwnerIndex::undoBlock() {
  BlockPtr leaving = blockAt(static_cast<uint32_t>(path_.size() - 1));
  static const TransactionList kNone;
  const auto& txs = leaving ? leaving->Transactions : kNone;
  // Newest first, so that each pop_back removes the reference belonging to this transaction.
  for (auto tx = txs.rbegin(); tx != txs.rend(); ++tx) {
    auto found = owners_.find(tx->OwnerID);
    OwnerTxs& owned = found->second;
    owned.txs.pop_back();
    // An entry of 5 stays while 6 or more references remain and goes when 5 are left.
    if (!owned.first_tx_blocks.empty() && owned.first_tx_blocks.back() >= owned.txs.size()) {
      owned.first_tx_blocks.pop_back();
    }
    if (owned.txs.empty()) {
      // The owners whose earliest transaction is in this block are the newest
      // in first_seen_, and they leave it in the reverse order of arrival.
      assert(first_seen_.back().owner == tx->OwnerID);
      first_seen_.pop_back();
      owners_.erase(found);
    }
  }
  path_.pop_back();
  tip_height_ = path_.empty() ? 0 : base_height_ + static_cast<uint32_t>(path_.size() - 1);
}

std::vector<OwnerEntry> OwnerIndex::ListOwners() const {
  const uint32_t head_height = tip_height_;
  std::vector<OwnerEntry> owners;
  owners.reserve(first_seen_.size());
  for (const FirstSeen& seen : first_seen_) {
    // An owner first seen at height 7 under a tip at 10 scores 3.
    owners.push_back({seen.owner, head_height - seen.height});
  }
  return owners;
}

std::optional<std::vector<OwnedTx>> OwnerIndex::ListTxsOwnedBy(uint32_t owner) const {
  auto found = owners_.find(owner);
  if (found == owners_.end()) return std::nullopt;
  const OwnerTxs& owned = found->second;
  const uint32_t head_height = tip_height_;
  // From the newest block down to the newest one with a nonce-0 transaction of
  // the owner, each block's transactions in the block's order.
  const size_t from = owned.first_tx_blocks.empty() ? 0 : owned.first_tx_blocks.back();
  std::vector<OwnedTx> result;
  result.reserve(owned.txs.size() - from);
  // Each round takes one block's run of references: positions 2, 2, 5 give the third first, then
  // the first two in order.
  for (size_t end = owned.txs.size(); end > from;) {
    const uint32_t position = owned.txs[end - 1].block;
    size_t begin = end - 1;
    while (begin > from && owned.txs[begin - 1].block == position) --begin;
    if (BlockPtr block = blockAt(position)) {
      for (size_t i = begin; i < end; ++i) {
        result.push_back({block->Transactions[owned.txs[i].index], head_height - block->Height});
      }
    }
    end = begin;
  }
  return result;
}

uint32_t OwnerIndex::NextNonceOf(uint32_t owner) const {
  auto found = owners_.find(owner);
  if (found == owners_.end()) return 0;
  // `txs` is not empty here, because undoBlock erases an owner along with the last reference.
  TxRef latest = found->second.txs.back();
  BlockPtr block = blockAt(latest.block);
  return block ? block->Transactions[latest.index].Nonce + 1 : 0;
}

BlockPtr OwnerIndex::BlockHolding(uint32_t owner, uint32_t nonce) const {
  auto found = owners_.find(owner);
  if (found == owners_.end()) return nullptr;
  const std::vector<TxRef>& txs = found->second.txs;
  // When a nonce occurs more than once, the newest block holding it wins.
  for (auto tx = txs.rbegin(); tx != txs.rend(); ++tx) {
    BlockPtr block = blockAt(tx->block);
    if (block && block->Transactions[tx->index].Nonce == nonce) return block;
  }
  return nullptr;
}

}  // namespace blockchain
