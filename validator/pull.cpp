#include "validator/pull.hpp"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockchain/gob.hpp"
#include "discovery/peers.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "validator/block_cdn/service.grpc.pb.h"
#include "validator/delivery.hpp"

namespace validator {

namespace {

namespace asio = boost::asio;
using blockchain::Block;
using blockchain::BlockCache;
using blockchain::BlockCacheDetached;
using blockchain::BlockPtr;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One open gRPC channel to a peer's block delivery service.
struct Peer {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<BlockDelivery::Stub> stub;
};

// The channels to the peers, one per target, reused across fetches: a call on
// an open channel takes about 80 µs, opening a channel per call about 2.8 ms.
// Safe for concurrent access from multiple threads.
class PeerChannels {
 public:
  // The channel to `target`, opened with the client settings if there is none.
  std::shared_ptr<Peer> Get(const std::string& target) {
    std::lock_guard lock(mu_);
    auto& peer = peers_[target];
    if (!peer) peer = open(target);
    return peer;
  }

  // Drops `peer` unless it was replaced already, so that the next fetch dials
  // afresh instead of waiting out gRPC's reconnect back-off.
  void Forget(const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(mu_);
    auto found = peers_.find(peer->target);
    if (found != peers_.end() && found->second == peer) peers_.erase(found);
  }

  // Closes the channels to targets that are no longer active peers.
  void RetainOnly(const std::vector<std::string>& targets) {
    std::lock_guard lock(mu_);
    std::erase_if(peers_, [&](const auto& entry) {
      return std::find(targets.begin(), targets.end(), entry.first) == targets.end();
    });
  }

 private:
  static std::shared_ptr<Peer> open(const std::string& target) {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(INT_MAX);
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
    // Fixed flow-control windows, as on the server. gRPC C++ has no setting for
    // the connection-level window; it follows the stream window.
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, INT_MAX);
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    // gRPC takes an int: 2^31 - 1 instead of the 2^32 - 1 asked for.
    args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, INT_MAX);
    // A channel of its own, so that a forgotten peer is really dialled anew.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Wait-for-ready is off by default: a call fails as soon as its connection
    // attempt fails.
    auto peer = std::make_shared<Peer>();
    peer->target = target;
    peer->channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    peer->stub = BlockDelivery::NewStub(peer->channel);
    return peer;
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;
};

std::atomic<size_t> running_pulls{0};

PeerChannels& peerChannels() {
  static PeerChannels* channels = new PeerChannels;  // lives for the process
  return *channels;
}

// block_request: the first answer's Buffer; nullopt once every request failed
// or the fetch gave up.
using BlockRequestChannel = asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::optional<std::string>)>;

// The requests of one fetch, one per active peer, and what they share: the
// channel with room for one answer and the cancellation of them all. Lives
// until its last request completes. Safe for concurrent use by gRPC's threads.
class Fetch {
 public:
  explicit Fetch(const asio::any_io_executor& executor) : block_request(executor, 1) {}

  // Starts a GetBlock of `blk_uuid` to port 56783 of each host, all at once.
  static std::shared_ptr<Fetch> Start(const asio::any_io_executor& executor, uint64_t blk_uuid,
                                      const std::vector<std::string>& hosts) {
    auto fetch = std::make_shared<Fetch>(executor);
    std::vector<std::string> targets;
    for (const std::string& host : hosts) {
      targets.push_back(platform::JoinHostPort(host, std::to_string(kBlockDeliveryPort)));
      auto& request = fetch->requests_.emplace_back(std::make_unique<Request>());
      request->peer = peerChannels().Get(targets.back());
      request->message.set_uuid(blk_uuid);
    }
    peerChannels().RetainOnly(targets);
    // Completions may run before the last call is started, even inline, so the
    // count is complete before the first start.
    fetch->unfinished_ = fetch->requests_.size();
    if (fetch->requests_.empty()) {
      fetch->block_request.try_send(boost::system::error_code{}, std::nullopt);
    }
    for (auto& request : fetch->requests_) {
      // No deadline and no further call settings: Cancel ends a call for good.
      request->peer->stub->async()->GetBlock(
          &request->context, &request->message, &request->answer,
          [fetch, request = request.get()](grpc::Status status) { fetch->done(*request, status); });
    }
    return fetch;
  }

  // Cancels every request still running. Safe from any thread, at any time.
  void Cancel() {
    for (auto& request : requests_) request->context.TryCancel();
  }

  BlockRequestChannel block_request;

 private:
  struct Request {
    std::shared_ptr<Peer> peer;
    grpc::ClientContext context;
    BlockUUID message;
    BlockGob answer;
  };

  // A failed request ends silently; the first answer goes into block_request
  // and cancels the others; later answers are dropped.
  void done(Request& request, const grpc::Status& status) {
    if (status.ok()) {
      if (block_request.try_send(boost::system::error_code{},
                                 std::move(*request.answer.mutable_buffer()))) {
        Cancel();
      }
    } else if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      peerChannels().Forget(request.peer);
    }
    if (unfinished_.fetch_sub(1) == 1) {
      block_request.try_send(boost::system::error_code{}, std::nullopt);
    }
  }

  std::vector<std::unique_ptr<Request>> requests_;
  std::atomic<size_t> unfinished_{0};
};

// Decodes the answer for `blk_uuid` and files it in BlockCacheDetached.
platform::Result<BlockPtr> fileFetched(uint64_t blk_uuid, const std::string& buffer) {
  Block blk;
  platform::Status decoded = blockchain::FromGob(blk, buffer);
  // Attached meanwhile by the miner or another pull: that copy is the block.
  if (BlockPtr attached = BlockCache.Lookup(blk_uuid)) return attached;
  // Every map files a block under its own UUID, and the walk needs the block
  // it asked for: an answer holding another block is as useless as garbage.
  if (decoded.ok() && blk.UUID != blk_uuid) {
    decoded = platform::Corruption(fmt::format("应答中的区块 UUID={} 不是所请求的区块", blk.UUID));
  }
  if (decoded.ok()) decoded = blockchain::CheckReceived(blk);
  if (!decoded.ok()) {
    platform::Logf("[  Pull ] 拉取区块失败, UUID={}, 错误: {}\n", blk_uuid,
                   decoded.error().message);
    return decoded.error();
  }
  auto fetched = std::make_shared<const Block>(std::move(blk));
  if (BlockCacheDetached.StoreIfAbsent(fetched)) {
    platform::Logf("[  Pull ] 拉取到区块 Block.UUID={}, Block.Height={}\n", fetched->UUID,
                   fetched->Height);
  }
  return fetched;
}

// A pull's hand-over from its fetch task: the block, or null when the fetch
// failed or the wait ended.
using HandOverChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, BlockPtr)>;

// Runs pullOneBlock(uuid) on a task of its own and waits for its block for at
// most kAncestorWait. Null when the wait ends first, the fetch fails, or no
// peer answers. The fetch goes on after a time-out; its late block is filed.
asio::awaitable<BlockPtr> fetchAncestor(uint64_t uuid) {
  auto executor = co_await asio::this_coro::executor;
  // The fetch and the timer race to put the first message into a channel
  // with room for one; one receive is cheaper than waiting on both.
  auto hand_over = std::make_shared<HandOverChannel>(executor, 1);
  asio::co_spawn(executor, pullOneBlock(uuid),
                 [hand_over](std::exception_ptr, std::optional<platform::Result<BlockPtr>> got) {
                   if (!got) return;  // no answer: the pull's timer decides
                   hand_over->try_send(boost::system::error_code{},
                                       got->ok() ? got->value() : BlockPtr{});
                 });
  asio::steady_timer timer(executor, kAncestorWait);
  timer.async_wait([hand_over](boost::system::error_code error) {
    if (!error) hand_over->try_send(boost::system::error_code{}, BlockPtr{});
  });
  auto [error, fetched] = co_await hand_over->async_receive(kTuple);
  co_return fetched;
}

// Why `child` cannot hang below `parent`, if it cannot: heights step by one.
std::optional<std::string> notChildOf(const Block& child, const Block& parent) {
  if (uint64_t{parent.Height} + 1 == child.Height) return std::nullopt;
  return fmt::format("区块 UUID={} 的高度 {} 不是其父区块 UUID={} 的高度 {} 加一", child.UUID,
                     child.Height, parent.UUID, parent.Height);
}

// Two copies of one block. Whether the list is absent or empty does not travel
// in the binary block form, so it does not count.
bool sameBlock(const Block& a, const Block& b) {
  return std::bit_cast<uint64_t>(a.Timestamp) == std::bit_cast<uint64_t>(b.Timestamp) &&
         a.MinerAddress == b.MinerAddress && a.UUID == b.UUID && a.Height == b.Height &&
         a.ParentUUID == b.ParentUUID && a.Transactions == b.Transactions;
}

// Why the walked branch `candidates` (the tip first) cannot be stored in
// BlockCache above `anchor`, its first ancestor there, if it cannot. The walk
// already checked the heights between candidates.
std::optional<std::string> refuseBranch(const std::vector<BlockPtr>& candidates,
                                        const Block& anchor) {
  if (auto why = notChildOf(*candidates.back(), anchor)) return why;
  for (const BlockPtr& block : candidates) {
    // Stored under 0 it would replace the genesis block.
    if (block->UUID == 0) return fmt::format("区块声称 UUID=0, 高度却为 {}", block->Height);
    // Stored blocks never change; replacing one could even close a loop of
    // parent links that every walk of the chain would follow for ever.
    BlockPtr stored = BlockCache.Lookup(block->UUID);
    if (stored && stored != block && !sameBlock(*stored, *block)) {
      return fmt::format("区块 UUID={} 与本地已存储的同一 UUID 的区块不同", block->UUID);
    }
  }
  return std::nullopt;
}

void logRefused(const Block& head, const std::string& why) {
  platform::Logf("[  Pull ] 拉取到的分支无法接入本地链, 已放弃: {}, HEAD.UUID={}, HEAD.Height={}\n",
                 why, head.UUID, head.Height);
}

}  // namespace

asio::awaitable<std::optional<platform::Result<BlockPtr>>> pullOneBlock(uint64_t blk_uuid) {
  if (BlockPtr detached = BlockCacheDetached.Lookup(blk_uuid)) co_return detached;
  auto executor = co_await asio::this_coro::executor;
  discovery::NodeList hosts = discovery::ActiveNodes();
  auto fetch = Fetch::Start(executor, blk_uuid, *hosts);
  asio::steady_timer give_up(executor, kFetchGiveUp);
  give_up.async_wait([fetch](boost::system::error_code error) {
    if (!error) fetch->block_request.try_send(boost::system::error_code{}, std::nullopt);
  });
  auto [error, buffer] = co_await fetch->block_request.async_receive(kTuple);
  fetch->Cancel();
  if (error || !buffer) co_return std::nullopt;
  co_return fileFetched(blk_uuid, *buffer);
}

asio::awaitable<void> pull(blockchain::Chain& chain, BlockPtr head) {
  std::vector<BlockPtr> candidates{head};
  uint64_t previous_uuid = head->ParentUUID;
  while (!BlockCache.Contains(previous_uuid)) {
    BlockPtr fetched = co_await fetchAncestor(previous_uuid);
    if (!fetched) co_return;
    // Heights fall by one at every step, so the walk ends after at most
    // head->Height steps even if parent links run in a circle.
    if (auto why = notChildOf(*candidates.back(), *fetched)) {
      logRefused(*head, *why);
      co_return;
    }
    previous_uuid = fetched->ParentUUID;
    candidates.push_back(std::move(fetched));
  }
  if (auto why = refuseBranch(candidates, *BlockCache.Lookup(previous_uuid))) {
    logRefused(*head, *why);
    co_return;
  }
  // Every block is in BlockCache before the head can name it, and before it
  // leaves BlockCacheDetached, so readers always find it in one of them.
  for (const BlockPtr& block : candidates) BlockCache.Store(block);
  if (chain.TrySwitchHead(head->UUID)) {
    platform::Logf("[ Switch] 已切换到拉取自网络的更长链, HEAD.UUID={}, HEAD.Height={}\n",
                   head->UUID, head->Height);
  }
  auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [candidates = std::move(candidates)] {
    for (const BlockPtr& block : candidates) BlockCacheDetached.Erase(block->UUID);
  });
}

bool StartPull(const asio::any_io_executor& executor, blockchain::Chain& chain, BlockPtr head) {
  // Counted before it starts, so that a burst cannot pass the limit between the
  // test and the start.
  if (running_pulls.fetch_add(1) >= kMaxRunningPulls) {
    running_pulls.fetch_sub(1);
    return false;
  }
  asio::co_spawn(executor, pull(chain, std::move(head)),
                 [](std::exception_ptr) { running_pulls.fetch_sub(1); });
  return true;
}

size_t RunningPulls() { return running_pulls.load(); }

}  // namespace validator
