// The block exchange's gRPC transport: the channels to the peers' block
// delivery services with the node's call settings, one GetBlock asked of many
// peers at once, and the node's server settings. What the blocks mean (the
// walk of a pull, the answers of the server) stays in pull and delivery.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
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
  platform::Counter datagrams_accepted;      // filed as detached
  platform::Counter datagrams_too_large;     // filled the buffer
  platform::Counter datagrams_undecodable;   // not a block
  platform::Counter datagrams_known;         // held by BlockCache already
  platform::Counter pulls_started;
  platform::Counter pulls_refused;           // over the limit of running pulls
  platform::Counter pulls_completed;         // branch stored, switch offered
  platform::Counter pulls_failed;            // no answer, or a branch refused
  platform::Histogram pull_depth{platform::kDepthBounds};  // of completed pulls
  platform::Counter getblock_served;
  platform::Counter getblock_failed;         // asked for a block not held
};

// The largest GetBlock answer taken from a peer. A peer's answer is outside
// input: a larger one is refused by gRPC as it arrives and counts as no
// answer. It is the largest request body the monitor API takes, far above any
// block a node mines from its pool in one block time.
inline constexpr int kMaxBlockAnswerBytes = 64 << 20;
// The largest request the block delivery service takes: a request names one
// UUID in a few bytes, so anything larger comes from no honest peer.
inline constexpr int kMaxBlockRequestBytes = 64 << 10;

// A request of one block from the block delivery service (port 56783) of
// several hosts at once: the first answer is taken and the other calls are
// cancelled. Made by StartBlockRequest; it lives until the caller drops it and
// its last call has ended. Safe for concurrent use.
class BlockRequest;

// Asks every host in `hosts` at once for the block `blk_uuid` through
// `channels`, which then keeps only the channels to these hosts, and returns
// at once. `channels` outlives the request's calls; `executor` runs the waits.
std::shared_ptr<BlockRequest> StartBlockRequest(const boost::asio::any_io_executor& executor,
                                                PeerChannels& channels,
                                                const std::vector<std::string>& hosts,
                                                uint64_t blk_uuid);

// What a wait for a request's answer ended with.
struct BlockAnswer {
  enum class Kind {
    kAnswer,     // the first answer's binary block form is in `buffer`
    kNoAnswer,   // every call failed: no answer will come
    kTimedOut,   // the wait ended first; an answer may still come
  };
  Kind kind = Kind::kNoAnswer;
  std::string buffer;
};

// Waits at most `wait` for `request`'s answer. One waiter at a time; after
// kTimedOut the request can be waited for again (its answer is kept for the
// next wait).
boost::asio::awaitable<BlockAnswer> AwaitBlockAnswer(std::shared_ptr<BlockRequest> request,
                                                     std::chrono::steady_clock::duration wait);

// Cancels the request's calls that are still running, so that no call to a
// silent peer stays open. Safe from any thread, at any time.
void CancelBlockRequest(BlockRequest& request);

// Gives `builder` the node's server settings: fixed flow-control windows, the
// largest header list and answers, requests of at most kMaxBlockRequestBytes,
// and no port sharing with another process.
void ApplyServerSettings(grpc::ServerBuilder& builder);

}  // namespace validator
