// What the node may spend on its peers: one ledger, per peer and for all peers
// together, of the resources that acting for a peer holds (calls in flight,
// the bytes their answers may fill, pull slots, the bytes a pull's walk keeps,
// pings in flight). Every path that acts for a peer takes a Charge first and
// holds it for as long as it holds the resource; what would go over a limit
// is refused, and the path treats the refusal as a call without an answer.
// The limits themselves are the node's (cmd/node.hpp); this is only the ledger.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a charge holds.
enum class PeerCost : uint8_t {
  Calls,        // calls in flight to the peer
  AnswerBytes,  // the most their answers may hold, by each call's own bound
  PullSlots,    // pulls running for the peer's announcements
  WalkBytes,    // blocks a pull's walk keeps from the peer's answers
  Pings,        // reachability tests in flight
};
inline constexpr size_t kPeerCostKinds = 5;

// The name of `cost` as the node's metrics label it ("calls", "pull_slots"…).
std::string_view PeerCostName(PeerCost cost);

// How much of one kind one peer, and all peers together, may hold at once.
struct PeerLimit {
  uint64_t per_peer = 0;
  uint64_t total = 0;
};
using PeerLimits = std::array<PeerLimit, kPeerCostKinds>;

// The ledger. Safe for concurrent use from any thread: one mutex guards the
// per-peer figures, held only inside Take, Grow and a charge's release. A
// peer's entry exists only while it holds something, so a stream of one-off
// senders leaves nothing behind. Not copyable; charges may outlive it.
class PeerBudget {
 public:
  explicit PeerBudget(const PeerLimits& limits);
  ~PeerBudget();
  PeerBudget(const PeerBudget&) = delete;
  PeerBudget& operator=(const PeerBudget&) = delete;

  struct Ledger;

  // What one path holds for one peer; given back when it is destroyed (or
  // Released). Movable, not copyable. A default-made charge holds nothing.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { Release(); }

    // Adds `amount` to what this charge holds, unless that would pass the
    // peer's limit or the total (then nothing changes); whether it did. A
    // default-made charge cannot grow.
    bool Grow(uint64_t amount);
    // Gives everything back now.
    void Release();
    uint64_t Amount() const { return amount_; }
    explicit operator bool() const { return ledger_ != nullptr; }

   private:
    friend class PeerBudget;
    Charge(std::shared_ptr<Ledger> ledger, PeerCost cost, std::string peer, uint64_t amount)
        : ledger_(std::move(ledger)), cost_(cost), peer_(std::move(peer)), amount_(amount) {}

    std::shared_ptr<Ledger> ledger_;
    PeerCost cost_ = PeerCost::Calls;
    std::string peer_;
    uint64_t amount_ = 0;
  };

  // A charge of `amount` of `cost` to `peer`, or nullopt, counted as refused,
  // when it would pass the peer's limit or the total.
  std::optional<Charge> Take(PeerCost cost, std::string_view peer, uint64_t amount = 1);

  // What all peers hold of `cost` now; what `peer` holds of it.
  uint64_t InUse(PeerCost cost) const;
  uint64_t InUse(PeerCost cost, std::string_view peer) const;
  // Charges (and growths) of `cost` refused since the start.
  uint64_t Refused(PeerCost cost) const;
  const PeerLimits& Limits() const;

 private:
  std::shared_ptr<Ledger> ledger_;
};

}  // namespace platform
