#include "blockchain/chain.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "vorneth_config/mining.hpp"

namespace blockchain {

namespace {

// Steps from `block` to its parent; null at the genesis block or a broken link.
BlockPtr parentOf(const Block& block) {
  auto parent = Previous(block);
  return parent.ok() ? std::move(*parent) : nullptr;
}

// Truncates toward zero; a value that no int64 holds (timestamps come from other
// nodes' clocks and may be anything) gives the lowest int64, as the hardware's
// own conversion does, instead of undefined behaviour.
int64_t truncatedNanos(double nanos) {
  if (!(nanos > -0x1p63 && nanos < 0x1p63)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(nanos);
}

}  // namespace

BlockPtr Chain::Head() const { return BlockCache.Lookup(HeadUUID()); }

std::vector<BlockPtr> Chain::Snapshot() const {
  std::vector<BlockPtr> blocks;
  BlockPtr current = Head();
  if (current) blocks.reserve(current->Height + 1);
  while (current) {
    blocks.push_back(current);
    if (current->UUID == 0) break;
    current = parentOf(*current);
  }
  std::reverse(blocks.begin(), blocks.end());
  return blocks;
}

int64_t Chain::AvgBlockTime() const {
  constexpr int64_t kOneSecond = 1'000'000'000;
  // The miner calls this every check; it usually ends after a few blocks.
  std::unordered_map<std::string_view, BlockPtr> newest_by_miner;
  for (BlockPtr current = Head(); current && current->UUID != 0; current = parentOf(*current)) {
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
  BlockPtr candidate = BlockCache.Lookup(new_tail_uuid);
  if (!candidate) return false;
  uint64_t current_uuid = head_.load(std::memory_order_acquire);
  for (;;) {
    BlockPtr current = BlockCache.Lookup(current_uuid);
    if (current && current->Height >= candidate->Height) return false;
    // On failure current_uuid is reloaded and the heights are compared again.
    if (head_.compare_exchange_weak(current_uuid, new_tail_uuid, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      return true;
    }
  }
}

std::vector<OwnerEntry> Chain::ListOwners() const {
  struct Earliest {
    uint32_t ConfirmationScore;
    uint32_t Age;
  };
  std::unordered_map<uint32_t, Earliest> owners_earliest_tx;
  uint32_t num_txs = 0;
  BlockPtr head = Head();
  for (BlockPtr current = head; current && current->UUID != 0; current = parentOf(*current)) {
    uint32_t score = head->Height - current->Height;
    const auto& txs = current->Transactions;
    for (auto it = txs.rbegin(); it != txs.rend(); ++it) {
      owners_earliest_tx.insert_or_assign(it->OwnerID, Earliest{score, num_txs});
      ++num_txs;
    }
  }
  std::vector<std::pair<uint32_t, OwnerEntry>> by_age;
  by_age.reserve(owners_earliest_tx.size());
  for (const auto& [owner, earliest] : owners_earliest_tx) {
    by_age.push_back({earliest.Age, OwnerEntry{owner, earliest.ConfirmationScore}});
  }
  std::sort(by_age.begin(), by_age.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<OwnerEntry> owners;
  owners.reserve(by_age.size());
  for (auto& [age, entry] : by_age) owners.push_back(entry);
  return owners;
}

std::optional<std::vector<OwnedTx>> Chain::ListTxsOwnedBy(uint32_t owner) const {
  std::optional<std::vector<OwnedTx>> owned;
  BlockPtr head = Head();
  for (BlockPtr current = head; current && current->UUID != 0; current = parentOf(*current)) {
    bool first_tx_found = false;
    for (const Transaction& tx : current->Transactions) {
      if (tx.OwnerID != owner) continue;
      if (!owned) owned.emplace();
      owned->push_back(OwnedTx{tx, head->Height - current->Height});
      if (tx.Nonce == 0) first_tx_found = true;
    }
    if (first_tx_found) break;
  }
  return owned;
}

std::unique_ptr<Chain> New() { return std::make_unique<Chain>(); }

Block ForkFrom(uint64_t parent_uuid) {
  BlockPtr parent = BlockCache.Lookup(parent_uuid);
  Block child;
  child.Timestamp = platform::NowSeconds();
  child.MinerAddress = vorneth_config::MinerAddress();
  child.UUID = platform::Random64();
  child.Height = (parent ? parent->Height : 0) + 1;
  child.ParentUUID = parent_uuid;
  return child;
}

}  // namespace blockchain
