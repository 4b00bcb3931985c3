// What the node may spend on its peers: the limits of its PeerBudget, per peer
// and for all peers together. An honest peer meets none of them: each figure is
// far above what a network of 32 nodes on one machine was seen to hold, and
// leaves room for 64 (bench/README.md, "What one peer may cost").
#pragma once

#include <cstdint>

#include "platform/peer-budget.hpp"

namespace vorneth_config {

// The key under which every unlisted sender of announcements is charged: a
// UDP sender's address can be forged, so those senders share one small pool.
inline constexpr const char* kUnlistedSenders = "";

// Calls in flight to one peer's monitor API or block delivery service. Each
// submission's broadcaster, each sync check and each pull's fetch holds at most
// one call to a peer at a time, and an honest peer answers in milliseconds; a
// peer that answers nothing holds each call for its time limit. In all: 64
// pulls' fetches to 63 peers at once, besides the broadcasters.
inline constexpr uint64_t kCallsPerPeer = 256;
inline constexpr uint64_t kCallsInAll = 8192;

// The most that the answers of the calls to one peer's monitor API may hold,
// charged with each call's own bound when it starts: a head, a block of the
// sync check (64 MiB bound) and the short answers of posts. In all: a sync
// check asks every peer for its head block at once, 63 peers' 64 MiB bounds,
// and then some.
inline constexpr uint64_t kAnswerBytesPerPeer = uint64_t{192} << 20;
inline constexpr uint64_t kAnswerBytesInAll = uint64_t{5} << 30;

// Pulls running for the announcements of one listed peer, and for all unlisted
// senders together. A pull of an honest announcement usually ends within
// milliseconds (its parent is already stored), and a peer announces about one
// block a second divided by the number of nodes.
inline constexpr uint64_t kPullSlotsPerPeer = 8;
inline constexpr uint64_t kPullSlotsInAll = 64;

// Bytes of blocks that pulls' walks keep, charged to the peer whose answer (or
// whose announcement) each block came from; one walk keeps at most the
// per-peer figure, whoever answered. A walk that would pass it ends with
// nothing attached, and the walk of the next announcement starts again from
// the top, so a catch-up must fit in one walk: a million empty blocks keep
// about 70 MB, a million blocks of a few short transactions each about 300 MB.
// A walk of 8 MiB blocks that never ends is given up after 64.
inline constexpr uint64_t kWalkBytesPerPeer = uint64_t{512} << 20;
inline constexpr uint64_t kWalkBytesInAll = uint64_t{640} << 20;

// Reachability tests in flight for one DNS-SD entry (an honest entry has one
// or two addresses) or administrator-specified host, and in the whole node.
inline constexpr uint64_t kPingsPerPeer = 4;
inline constexpr uint64_t kPingsInAll = 64;

inline constexpr platform::PeerLimits kPeerLimits = {{
    {kCallsPerPeer, kCallsInAll},
    {kAnswerBytesPerPeer, kAnswerBytesInAll},
    {kPullSlotsPerPeer, kPullSlotsInAll},
    {kWalkBytesPerPeer, kWalkBytesInAll},
    {kPingsPerPeer, kPingsInAll},
}};

}  // namespace vorneth_config
