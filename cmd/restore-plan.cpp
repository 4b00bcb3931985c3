#include "cmd/restore-plan.hpp"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <functional>
#include <utility>

namespace cmd {

namespace {

enum class Link : unsigned char { kUnknown, kLinked, kBroken };

bool isGenesis(const blockchain::Block& block) {
  return block.UUID == 0 && block.Height == 0 && block.ParentUUID == 0;
}

}  // namespace

RestorePlan planRestore(const std::vector<blockchain::Block>& rows) {
  constexpr size_t kNone = SIZE_MAX;
  // The last row of every UUID, by UUID and by row.
  boost::unordered_flat_map<uint64_t, size_t> last_row_of;
  last_row_of.reserve(rows.size());
  std::vector<size_t> last_row_for(rows.size(), kNone);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [it, inserted] = last_row_of.try_emplace(rows[i].UUID, i);
    if (!inserted) last_row_for[std::exchange(it->second, i)] = i;  // the next row, for now
  }
  for (size_t i = rows.size(); i-- > 0;) {
    last_row_for[i] = last_row_for[i] == kNone ? i : last_row_for[last_row_for[i]];
  }

  // The last row of the parent's UUID. A batch is written oldest first, so the
  // parent is usually the row just before.
  auto parentRow = [&](size_t row) {
    uint64_t parent_uuid = rows[row].ParentUUID;
    if (row > 0 && rows[row - 1].UUID == parent_uuid && last_row_for[row - 1] == row - 1) {
      return row - 1;
    }
    auto parent = last_row_of.find(parent_uuid);
    return parent == last_row_of.end() ? kNone : parent->second;
  };

  // Decides each last row by walking down its parents until a row whose verdict
  // is known, then gives the whole path that verdict. The height check comes
  // before each step, so the walk never meets a row twice.
  std::vector<Link> link(rows.size(), Link::kUnknown);
  std::vector<size_t> path;
  for (size_t first = 0; first < rows.size(); ++first) {
    if (last_row_for[first] != first || link[first] != Link::kUnknown) continue;
    size_t current = first;
    Link verdict = Link::kUnknown;
    while (verdict == Link::kUnknown) {
      if (link[current] != Link::kUnknown) {
        verdict = link[current];
        break;
      }
      path.push_back(current);
      const blockchain::Block& block = rows[current];
      if (block.UUID == 0) {
        verdict = isGenesis(block) ? Link::kLinked : Link::kBroken;
      } else if (block.ParentUUID == 0) {
        verdict = block.Height == 1 ? Link::kLinked : Link::kBroken;
      } else if (size_t parent = parentRow(current);
                 parent == kNone || uint64_t{rows[parent].Height} + 1 != block.Height) {
        verdict = Link::kBroken;
      } else {
        current = parent;
      }
    }
    for (size_t row : path) link[row] = verdict;
    path.clear();
  }

  RestorePlan plan;
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t last = last_row_for[i];
    if (link[last] != Link::kLinked) {
      ++plan.dropped_rows;
      continue;
    }
    if (last != i) continue;
    plan.store.push_back(i);
    if (!plan.head || rows[i].Height >= rows[*plan.head].Height) plan.head = i;
  }
  if (!rows.empty() && link[rows.size() - 1] == Link::kLinked) plan.head = rows.size() - 1;
  if (plan.head) {
    // Every step is known to link, so the walk ends at the genesis block.
    for (size_t row = *plan.head; rows[row].UUID != 0;) {
      plan.head_path.push_back(row);
      if (rows[row].ParentUUID == 0) break;
      row = parentRow(row);
    }
    std::reverse(plan.head_path.begin(), plan.head_path.end());
  }
  return plan;
}

InOrderRestore::InOrderRestore(blockchain::BlockCacheMap& store,
                               std::shared_ptr<const void> rows_owner)
    : own_genesis_(store.Lookup(0)),
      held_(store.HoldWhole()),
      rows_owner_(std::move(rows_owner)),
      index_(store) {}

bool InOrderRestore::inOrder(const blockchain::Block& row, size_t position) const {
  if (row.UUID == 0) return isGenesis(row) && !genesis_taken_;
  if (row.ParentUUID == 0) return row.Height == 1;
  // A batch is written oldest first, so the parent is usually the row before.
  const blockchain::Block* parent = position > 0 && rows_[position - 1].UUID == row.ParentUUID
                                        ? &rows_[position - 1]
                                        : held_.Find(row.ParentUUID);
  // Only a row taken in may be the parent: the store held nothing else but
  // its genesis block, and a parent of UUID 0 was decided above.
  std::less_equal<const blockchain::Block*> not_after;
  return parent != nullptr && not_after(rows_, parent) && !not_after(rows_ + position, parent) &&
         uint64_t{parent->Height} + 1 == row.Height;
}

void InOrderRestore::Take(std::span<const blockchain::Block> rows) {
  if (!in_order_) return;
  rows_ = rows.data();
  for (; taken_ < rows.size(); ++taken_) {
    const blockchain::Block& row = rows[taken_];
    if (!inOrder(row, taken_)) {
      in_order_ = false;
      return;
    }
    blockchain::BlockPtr block(rows_owner_, &row);
    if (row.UUID == 0) {
      held_.Store(std::move(block));
      genesis_taken_ = true;
    } else if (!held_.StoreIfAbsent(std::move(block))) {
      in_order_ = false;  // a UUID met again
      return;
    }
    row.InBackupFile.Set();
    if (row.UUID != 0 && row.ParentUUID == index_.TipUUID()) index_.Extend(row);
  }
}

void InOrderRestore::Undo() {
  in_order_ = false;
  // The rows may be gone, but the blocks stored from them share their owner.
  held_.EraseIf([this](const blockchain::BlockPtr& block) {
    return !block.owner_before(rows_owner_) && !rows_owner_.owner_before(block);
  });
  if (genesis_taken_ && own_genesis_) held_.Store(own_genesis_);
  taken_ = 0;
  genesis_taken_ = false;
}

blockchain::OwnerIndex InOrderRestore::TakeIndex() { return std::move(index_); }

}  // namespace cmd
