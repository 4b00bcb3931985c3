#include "platform/peer-budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::PeerBudget;
using platform::PeerCost;

platform::PeerLimits limitsOf(PeerCost cost, uint64_t per_peer, uint64_t total) {
  platform::PeerLimits limits{};
  limits[static_cast<size_t>(cost)] = {per_peer, total};
  return limits;
}

// A sequence of takes against a per-peer limit of 2 and a total of 3: which
// are granted, and what is held after each.
TEST(PeerBudgetTest, GrantsWithinThePeersLimitAndTheTotal) {
  PeerBudget budget(limitsOf(PeerCost::PullSlots, 2, 3));
  struct Step {
    const char* peer;
    uint64_t amount;
    bool granted;
    uint64_t total_after;
  };
  const Step steps[] = {
      {"a", 1, true, 1},  {"a", 1, true, 2},
      {"a", 1, false, 2},  // a's own limit
      {"b", 2, false, 2},  // would pass the total
      {"b", 1, true, 3},  {"c", 1, false, 3},  // the total, though c holds nothing
      {"c", 0, true, 3},                       // nothing is always granted
  };
  std::vector<PeerBudget::Charge> held;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.peer) + " takes " + std::to_string(step.amount));
    auto charge = budget.Take(PeerCost::PullSlots, step.peer, step.amount);
    EXPECT_EQ(charge.has_value(), step.granted);
    if (charge) held.push_back(std::move(*charge));
    EXPECT_EQ(budget.InUse(PeerCost::PullSlots), step.total_after);
  }
  EXPECT_EQ(budget.InUse(PeerCost::PullSlots, "a"), 2u);
  EXPECT_EQ(budget.Refused(PeerCost::PullSlots), 3u);
  // Other kinds have limits of their own (zero here).
  EXPECT_FALSE(budget.Take(PeerCost::Calls, "a"));
  held.clear();
  EXPECT_EQ(budget.InUse(PeerCost::PullSlots), 0u);
  EXPECT_EQ(budget.InUse(PeerCost::PullSlots, "a"), 0u);
  EXPECT_TRUE(budget.Take(PeerCost::PullSlots, "c", 2));
}

// A growing charge (a walk's bytes) stops at the limit and gives back all it
// grew to, whether it is destroyed, released or moved over.
TEST(PeerBudgetTest, AGrowingChargeGivesBackAllItHolds) {
  PeerBudget budget(limitsOf(PeerCost::WalkBytes, 100, 150));
  auto charge = budget.Take(PeerCost::WalkBytes, "a", 10);
  ASSERT_TRUE(charge);
  EXPECT_TRUE(charge->Grow(80));
  EXPECT_FALSE(charge->Grow(11));  // 101 would pass a's limit
  EXPECT_EQ(charge->Amount(), 90u);
  EXPECT_FALSE(budget.Take(PeerCost::WalkBytes, "b", 61));  // 150 in all, 90 held
  PeerBudget::Charge moved = std::move(*charge);
  EXPECT_EQ(budget.InUse(PeerCost::WalkBytes), 90u);
  auto taken = budget.Take(PeerCost::WalkBytes, "b", 5);
  ASSERT_TRUE(taken);
  PeerBudget::Charge replaced = std::move(*taken);
  replaced = std::move(moved);  // gives b's 5 back, holds a's 90
  EXPECT_EQ(budget.InUse(PeerCost::WalkBytes), 90u);
  EXPECT_EQ(budget.InUse(PeerCost::WalkBytes, "b"), 0u);
  replaced.Release();
  EXPECT_EQ(budget.InUse(PeerCost::WalkBytes), 0u);
  EXPECT_FALSE(PeerBudget::Charge{}.Grow(1));
}

// A charge may outlive the budget that granted it.
TEST(PeerBudgetTest, AChargeOutlivesItsBudget) {
  std::optional<PeerBudget::Charge> charge;
  {
    PeerBudget budget(limitsOf(PeerCost::Pings, 1, 1));
    charge = budget.Take(PeerCost::Pings, "a");
  }
  ASSERT_TRUE(charge);
  charge->Release();
}

// Many threads taking and giving back never pass the total.
TEST(PeerBudgetTest, ConcurrentTakesNeverPassTheTotal) {
  PeerBudget budget(limitsOf(PeerCost::Calls, 3, 8));
  std::atomic<uint64_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto charge = budget.Take(PeerCost::Calls, std::to_string(t % 4));
        uint64_t now = budget.InUse(PeerCost::Calls);
        uint64_t seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(highest.load(), 8u);
  EXPECT_EQ(budget.InUse(PeerCost::Calls), 0u);
}

}  // namespace
