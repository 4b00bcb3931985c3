/*
 * Keeps running sums of what peers hold, refusing a charge that would go over a limit. Take and
 * Charge::Grow both go through the ledger's add, which checks and books under one lock; Release
 * goes through give_back, which undoes the booking. The budget and its charges share the ledger by
 * shared_ptr, so a charge can still give back after the budget is gone.
 */
#include "platform/peer-budget.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace platform {

namespace {

// The enumerator's value is the array position, so kPeerCostKinds must cover every PeerCost.
size_t index(PeerCost cost) { return static_cast<size_t>(cost); }

// std::hash over string_view, so that a lookup by a view makes no string.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

struct PeerBudget::Ledger {
  explicit Ledger(const PeerLimits& limits) : limits(limits) {}

  // Adds `amount` of `cost` for `peer` if both limits allow it.
  bool add(PeerCost cost, std::string_view peer, uint64_t amount) {
    const PeerLimit& limit = limits[index(cost)];
    std::lock_guard lock(mu);
    uint64_t& total = totals[index(cost)];
    auto found = peers.find(peer);
    uint64_t held = found == peers.end() ? 0 : found->second[index(cost)];
    // Comparing with the room left avoids a sum that could wrap for a huge amount. The
    // subtractions cannot go below zero, since no booking passes a limit: with a total limit of 10
    // and 7 held, 3 fits and 4 is refused.
    if (amount > limit.total - total || amount > limit.per_peer - held) {
      refused[index(cost)].fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // The entry is made only after both checks pass, so a refused newcomer leaves none, and before
    // either figure changes.
    if (found == peers.end()) found = peers.emplace(std::string(peer), Held{}).first;
    found->second[index(cost)] += amount;
    total += amount;
    return true;
  }

  void give_back(PeerCost cost, const std::string& peer, uint64_t amount) {
    std::lock_guard lock(mu);
    totals[index(cost)] -= amount;
    auto found = peers.find(peer);
    // An entry may already be gone when charges of amount 0 share it: the first release finds only
    // zeros and erases it.
    if (found == peers.end()) return;
    found->second[index(cost)] -= amount;
    // One kind still held keeps the entry, because all kinds of a peer share it.
    for (uint64_t held : found->second) {
      if (held != 0) return;
    }
    peers.erase(found);
  }

  using Held = std::array<uint64_t, kPeerCostKinds>;
  const PeerLimits limits;
  mutable std::mutex mu;
  // Finding by string_view needs both the transparent hash and the transparent std::equal_to<>.
  std::unordered_map<std::string, Held, ViewHash, std::equal_to<>> peers;
  Held totals{};
  // Atomic, so that Refused can read it without taking the mutex.
  std::array<std::atomic<uint64_t>, kPeerCostKinds> refused{};
};

std::string_view PeerCostName(PeerCost cost) {
  switch (cost) {
    case PeerCost::Calls:
      return "calls";
    case PeerCost::AnswerBytes:
      return "answer_bytes";
    case PeerCost::PullSlots:
      return "pull_slots";
    case PeerCost::WalkBytes:
      return "walk_bytes";
    case PeerCost::Pings:
      return "pings";
  }
  return "unknown";
}

PeerBudget::PeerBudget(const PeerLimits& limits) : ledger_(std::make_shared<Ledger>(limits)) {}
PeerBudget::~PeerBudget() = default;

std::optional<PeerBudget::Charge> PeerBudget::Take(PeerCost cost, std::string_view peer,
                                                   uint64_t amount) {
  if (!ledger_->add(cost, peer, amount)) return std::nullopt;
  return Charge(ledger_, cost, std::string(peer), amount);
}

uint64_t PeerBudget::InUse(PeerCost cost) const {
  std::lock_guard lock(ledger_->mu);
  return ledger_->totals[index(cost)];
}

uint64_t PeerBudget::InUse(PeerCost cost, std::string_view peer) const {
  std::lock_guard lock(ledger_->mu);
  auto found = ledger_->peers.find(peer);
  return found == ledger_->peers.end() ? 0 : found->second[index(cost)];
}

uint64_t PeerBudget::Refused(PeerCost cost) const {
  return ledger_->refused[index(cost)].load(std::memory_order_relaxed);
}

const PeerLimits& PeerBudget::Limits() const { return ledger_->limits; }

PeerBudget::Charge::Charge(Charge&& other) noexcept
    : ledger_(std::move(other.ledger_)),
      cost_(other.cost_),
      peer_(std::move(other.peer_)),
      amount_(std::exchange(other.amount_, 0)) {}

PeerBudget::Charge& PeerBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // What this charge held goes back first; overwriting the members would leave it booked for
    // good.
    Release();
    ledger_ = std::move(other.ledger_);
    cost_ = other.cost_;
    peer_ = std::move(other.peer_);
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

bool PeerBudget::Charge::Grow(uint64_t amount) {
  if (!ledger_ || !ledger_->add(cost_, peer_, amount)) return false;
  amount_ += amount;
  return true;
}

void PeerBudget::Charge::Release() {
  if (!ledger_) return;
  ledger_->give_back(cost_, peer_, amount_);
  // Dropping the ledger makes a second Release, or the destructor after it, do nothing.
  ledger_.reset();
  amount_ = 0;
}

}  // namespace platform
