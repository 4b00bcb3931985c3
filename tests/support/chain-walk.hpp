// The owner queries answered by walking the chain from its head down to the
// genesis block, one store look-up per block: the reference that the owner
// index must equal, for tests and benchmarks.
#pragma once

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"

namespace testing_support {

inline blockchain::BlockPtr WalkParentOf(const blockchain::BlockCacheMap& store,
                                         const blockchain::Block& block) {
  auto parent = blockchain::Previous(store, block);
  return parent.ok() ? std::move(*parent) : nullptr;
}

// ListOwners of the chain of `store` whose head is `head`.
inline std::vector<blockchain::OwnerEntry> WalkListOwners(const blockchain::BlockCacheMap& store,
                                                          const blockchain::BlockPtr& head) {
  struct Earliest {
    uint32_t ConfirmationScore;
    uint32_t Age;
  };
  std::unordered_map<uint32_t, Earliest> owners_earliest_tx;
  uint32_t num_txs = 0;
  for (blockchain::BlockPtr current = head; current && current->UUID != 0;
       current = WalkParentOf(store, *current)) {
    uint32_t score = head->Height - current->Height;
    const auto& txs = current->Transactions;
    for (auto it = txs.rbegin(); it != txs.rend(); ++it) {
      owners_earliest_tx.insert_or_assign(it->OwnerID, Earliest{score, num_txs});
      ++num_txs;
    }
  }
  std::vector<std::pair<uint32_t, blockchain::OwnerEntry>> by_age;
  for (const auto& [owner, earliest] : owners_earliest_tx) {
    by_age.push_back({earliest.Age, blockchain::OwnerEntry{owner, earliest.ConfirmationScore}});
  }
  std::sort(by_age.begin(), by_age.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<blockchain::OwnerEntry> owners;
  for (auto& [age, entry] : by_age) owners.push_back(entry);
  return owners;
}

// ListTxsOwnedBy of the chain of `store` whose head is `head`.
inline std::optional<std::vector<blockchain::OwnedTx>> WalkListTxsOwnedBy(
    const blockchain::BlockCacheMap& store, const blockchain::BlockPtr& head, uint32_t owner) {
  std::optional<std::vector<blockchain::OwnedTx>> owned;
  for (blockchain::BlockPtr current = head; current && current->UUID != 0;
       current = WalkParentOf(store, *current)) {
    bool first_tx_found = false;
    for (const blockchain::Transaction& tx : current->Transactions) {
      if (tx.OwnerID != owner) continue;
      if (!owned) owned.emplace();
      owned->push_back(blockchain::OwnedTx{tx, head->Height - current->Height});
      if (tx.Nonce == 0) first_tx_found = true;
    }
    if (first_tx_found) break;
  }
  return owned;
}

}  // namespace testing_support
