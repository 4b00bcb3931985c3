// The block exchange's gRPC transport: the channels to the peers' block
// delivery services with the node's call settings, one GetBlock asked of many
// peers at once, and the node's server settings. What the blocks mean (the
// walk of a pull, the answers of the server) stays in pull and delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/metrics.hpp"

namespace grpc {
class ServerBuilder;
}

namespace validator {

// The open gRPC channels to the peers, one per target, reused across fetches: a
// call on an open channel takes about 80 µs, opening a channel per call about
// 2.8 ms. A node's context holds one. Safe for concurrent access from multiple
// threads without any external synchronization. Not copyable.
class PeerChannels {
 public:
  PeerChannels();
  ~PeerChannels();
  PeerChannels(const PeerChannels&) = delete;
  PeerChannels& operator=(const PeerChannels&) = delete;

  // One open channel (opaque outside the transport).
  struct Peer;

  // The channel to `target` ("host:port"), opened with the client settings if
  // there is none.
  std::shared_ptr<Peer> Get(const std::string& target);
  // Drops `peer` unless it was replaced already, so that the next fetch dials
  // afresh instead of waiting out gRPC's reconnect back-off.
  void Forget(const std::shared_ptr<Peer>& peer);
  // Closes the channels to targets that are not in `targets`.
  void RetainOnly(const std::vector<std::string>& targets);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the block exchange counts: announcements received, by what became of
// them; pulls and how many blocks each walked; GetBlock calls served.
struct ExchangeStats {
  platform::Counter datagrams_accepted;     // filed as detached
  platform::Counter datagrams_too_large;    // filled the buffer
  platform::Counter datagrams_undecodable;  // not a block
  platform::Counter datagrams_known;        // held by BlockCache already
  platform::Counter pulls_started;
  platform::Counter pulls_refused;                         // over the limit of running pulls
  platform::Counter pulls_completed;                       // branch stored, switch offered
  platform::Counter pulls_failed;                          // no answer, or a branch refused
  platform::Histogram pull_depth{platform::kDepthBounds};  // of completed pulls
  platform::Counter getblock_served;
  platform::Counter getblock_failed;  // asked for a block not held
};

// The largest GetBlock answer taken from a peer. A peer's answer is outside
// input: a larger one is refused by gRPC as it arrives and counts as no
// answer. It is the largest request body the monitor API takes, far above any
// block a node mines from its pool in one block time.
inline constexpr int kMaxBlockAnswerBytes = 64 << 20;
// The largest request the block delivery service takes: a request names one
// UUID in a few bytes, so anything larger comes from no honest peer.
inline constexpr int kMaxBlockRequestBytes = 64 << 10;

// Asks the block delivery service (port 56783) of every host in `hosts` at once
// for the block `blk_uuid` through `channels`, and returns at once. `done` runs exactly once, on a
// gRPC thread (or inline, when no call can start): with the first answer's
// binary block form and the host that gave it, the other requests then
// cancelled; or with nullopt when every request failed. The calls carry no deadline: the returned function
// cancels those still running (safe from any thread, at any time, also after
// `done`), and whoever gives up on the answer calls it, so that no call to a
// silent peer stays open. `done` must not block. `channels` outlives the
// requests.
// The target ("host:port") of `host`'s block delivery service.
std::string DeliveryTarget(const std::string& host);

struct BlockAnswer {
  std::string buffer;
  std::string host;
};
using BlockAnswerHandler = std::function<void(std::optional<BlockAnswer>)>;
std::function<void()> RequestBlock(PeerChannels& channels, const std::vector<std::string>& hosts,
                                   uint64_t blk_uuid, BlockAnswerHandler done);

// Gives `builder` the node's server settings: fixed flow-control windows, the
// largest header list and answers, requests of at most kMaxBlockRequestBytes,
// and no port sharing with another process.
void ApplyServerSettings(grpc::ServerBuilder& builder);

}  // namespace validator
