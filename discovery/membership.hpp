// The membership: the nodes that this node counts as the network. A member is a
// peer that a discovery pass listed within the last kRememberVanishedFor and
// that did not leave with a goodbye: the peers listed now (active) and those
// that went silent (vanished), which go on counting in the mining pace, so
// that a node cut off from the others does not take their share of the blocks.
// A member is a node, not a name or an address: sightings that share a DNS-SD
// instance name or an address are one member. The membership survives a
// restart in a file of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {
class JsonWriter;
}

namespace discovery {

// How long a member that vanished without a goodbye goes on counting. Longer
// than the splits that a LAN sees (a switch rebooting, a cable moved): a split
// longer than this makes each side forget the other and mine at the full pace.
inline constexpr std::chrono::seconds kRememberVanishedFor = std::chrono::hours(1);

// One peer as a discovery pass listed it, or as its goodbye named it: its
// DNS-SD instance (empty for an administrator-specified host) and every address
// its entry holds (the host itself for an administrator-specified one).
struct Sighting {
  std::string Instance;
  std::vector<std::string> Addresses;
};

// One remembered node.
struct Member {
  std::vector<std::string> Instances;  // ascending, without repeats
  std::vector<std::string> Addresses;  // ascending, without repeats
  uint64_t LastSeen = 0;               // seconds since the epoch of the last listing
  bool Active = false;                 // listed by the last pass
};

// Safe for concurrent access from multiple threads without any external
// synchronization: a mutex guards the members. Not copyable.
class Membership {
 public:
  explicit Membership(std::chrono::seconds remember_for = kRememberVanishedFor);
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  // Reads the members kept in `path`, which Save writes from then on; those
  // last seen within the remembered time before `now` (seconds since the
  // epoch) count as vanished until a pass lists them again. A missing file is
  // an empty membership; a file that cannot be read is logged and ignored.
  void Load(const std::string& path, uint64_t now);

  // A discovery pass ended at `now`, listing `listed`: each sighting makes (or
  // joins, merging the members that it shares a name or an address with) an
  // active member; every other member is vanished from now on, and forgotten
  // once it was last seen longer ago than the remembered time.
  void PassEnded(const std::vector<Sighting>& listed, uint64_t now);

  // A peer left with a goodbye: the member that shares its instance name or an
  // address is forgotten at once. Returns whether there was one.
  bool Left(const Sighting& goodbye);

  // Forgets every vanished member at once (the administrator knows they are
  // gone for good); the active ones stay. Returns how many were forgotten.
  size_t ForgetVanished();

  struct Counts {
    size_t active = 0;
    size_t vanished = 0;
    // The other nodes that the mining pace counts.
    size_t Counted() const { return active + vanished; }
  };
  Counts Count() const;

  // Whether this node, reaching `reached` other nodes now, reaches more than
  // half of the membership, itself included.
  bool IsMajority(size_t reached) const;

  // The members: the active ones first, each group by its first address.
  std::vector<Member> List() const;

  // Writes the members to the file given to Load, by replacing it whole, when
  // they changed since the last write, or when the last write is a minute old
  // and some member was listed since. Without a file, does nothing.
  platform::Status Save(uint64_t now);

 private:
  // Merges every member that shares a name or an address with `sighting` into
  // one, which it returns, or makes a new one. Under lock_.
  Member& memberOf(const Sighting& sighting);

  const uint64_t remember_for_;
  mutable std::mutex lock_;
  std::vector<Member> members_;
  std::string path_;
  bool changed_ = false;
  uint64_t saved_at_ = 0;
};

// One member as the file and the APIs write it: {"Instances":[...],
// "Addresses":[...],"LastSeen":seconds since the epoch,"Active":bool}. Load
// reads the first three and takes every member for vanished.
void WriteJson(platform::JsonWriter& writer, const Member& member);

// The seconds since the epoch now, as the membership counts them.
uint64_t SecondsSinceEpoch();

}  // namespace discovery
