#include "validator/transport.hpp"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <mutex>
#include <unordered_map>

#include "platform/net.hpp"
#include "validator/block_cdn/service.grpc.pb.h"
#include "vorneth_config/endpoints.hpp"

namespace validator {

struct PeerChannels::Peer {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<BlockDelivery::Stub> stub;
};

struct PeerChannels::Impl {
  Impl();
  ~Impl();

  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers;

  // gRPC runs the callbacks of all client channels (and of a server) on one
  // shared completion queue, which each channel holds from its first call on
  // and which is shut down when the last holder lets go. When that last holder
  // is a channel whose final call completes on the queue's own thread, the
  // shutdown runs there and frees the queue twice. This channel, to a socket
  // path that does not exist, makes one call at once and lives as long as the
  // channels do, so the queue outlives them.
  std::shared_ptr<grpc::Channel> keeper;
  std::unique_ptr<BlockDelivery::Stub> keeper_stub;
  grpc::ClientContext keeper_context;
  BlockUUID keeper_request;
  BlockGob keeper_answer;
  std::promise<void> keeper_done;
};

PeerChannels::Impl::Impl()
    : keeper(grpc::CreateChannel("unix:/nonexistent/vorneth-channel-keeper",
                                 grpc::InsecureChannelCredentials())),
      keeper_stub(BlockDelivery::NewStub(keeper)) {
  keeper_stub->async()->GetBlock(&keeper_context, &keeper_request, &keeper_answer,
                                 [this](const grpc::Status&) { keeper_done.set_value(); });
}

PeerChannels::Impl::~Impl() {
  peers.clear();
  keeper_context.TryCancel();
  keeper_done.get_future().wait();
}

namespace {

// A channel to `target` with the node's client settings.
std::shared_ptr<PeerChannels::Peer> openChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(INT_MAX);
  args.SetMaxReceiveMessageSize(kMaxBlockAnswerBytes);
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
  auto peer = std::make_shared<PeerChannels::Peer>();
  peer->target = target;
  peer->channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  peer->stub = BlockDelivery::NewStub(peer->channel);
  return peer;
}

}  // namespace

PeerChannels::PeerChannels() : impl_(std::make_unique<Impl>()) {}
PeerChannels::~PeerChannels() = default;

std::shared_ptr<PeerChannels::Peer> PeerChannels::Get(const std::string& target) {
  std::lock_guard lock(impl_->mu);
  auto& peer = impl_->peers[target];
  if (!peer) peer = openChannel(target);
  return peer;
}

void PeerChannels::Forget(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(impl_->mu);
  auto found = impl_->peers.find(peer->target);
  if (found != impl_->peers.end() && found->second == peer) impl_->peers.erase(found);
}

void PeerChannels::RetainOnly(const std::vector<std::string>& targets) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->peers, [&](const auto& entry) {
    return std::find(targets.begin(), targets.end(), entry.first) == targets.end();
  });
}

namespace {

// The requests of one fetch, one per peer, and what they share: the handler
// that the first answer (or the end of them all) goes to, and the cancellation
// of them all. Lives until its last request completes. Safe for concurrent use
// by gRPC's threads.
class Fetch {
 public:
  Fetch(PeerChannels& channels, BlockAnswerHandler done)
      : channels_(channels), done_(std::move(done)) {}

  // Starts a GetBlock of `blk_uuid` to port 56783 of each host, all at once.
  static std::shared_ptr<Fetch> Start(PeerChannels& channels, uint64_t blk_uuid,
                                      const std::vector<std::string>& hosts,
                                      BlockAnswerHandler done) {
    auto fetch = std::make_shared<Fetch>(channels, std::move(done));
    for (const std::string& host : hosts) {
      auto& request = fetch->requests_.emplace_back(std::make_unique<Request>());
      request->host = host;
      request->peer = channels.Get(DeliveryTarget(host));
      request->message.set_uuid(blk_uuid);
    }
    // Completions may run before the last call is started, even inline, so the
    // count is complete before the first start.
    fetch->unfinished_ = fetch->requests_.size();
    if (fetch->requests_.empty()) fetch->deliver(nullptr);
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

 private:
  struct Request {
    std::string host;
    std::shared_ptr<PeerChannels::Peer> peer;
    grpc::ClientContext context;
    BlockUUID message;
    BlockGob answer;
  };

  // Hands the answer of `request` (none when null) over if nothing was handed
  // over yet; whether it was.
  bool deliver(Request* request) {
    if (delivered_.exchange(true)) return false;
    if (request != nullptr) {
      done_(BlockAnswer{std::move(*request->answer.mutable_buffer()), request->host});
    } else {
      done_(std::nullopt);
    }
    return true;
  }

  // A failed request ends silently; the first answer is handed over and
  // cancels the others; later answers are dropped.
  void done(Request& request, const grpc::Status& status) {
    if (status.ok()) {
      if (deliver(&request)) Cancel();
    } else if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      channels_.Forget(request.peer);
    }
    if (unfinished_.fetch_sub(1) == 1) deliver(nullptr);
  }

  PeerChannels& channels_;
  BlockAnswerHandler done_;
  std::vector<std::unique_ptr<Request>> requests_;
  std::atomic<size_t> unfinished_{0};
  std::atomic<bool> delivered_{false};
};

}  // namespace

std::string DeliveryTarget(const std::string& host) {
  return platform::JoinHostPort(host, std::to_string(vorneth_config::kBlockDeliveryPort));
}

std::function<void()> RequestBlock(PeerChannels& channels, const std::vector<std::string>& hosts,
                                   uint64_t blk_uuid, BlockAnswerHandler done) {
  // A weak hold: the calls keep their fetch alive while one runs, and a
  // cancellation after the last has nothing to do.
  std::weak_ptr<Fetch> fetch = Fetch::Start(channels, blk_uuid, hosts, std::move(done));
  return [fetch] {
    if (auto running = fetch.lock()) running->Cancel();
  };
}

void ApplyServerSettings(grpc::ServerBuilder& builder) {
  // The connection-level flow-control window has no setting of its own in
  // gRPC C++: the transport sizes it from the stream window set here. With
  // bandwidth-delay probing off, both windows stay fixed.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, INT_MAX);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // SETTINGS_MAX_HEADER_LIST_SIZE: gRPC takes an int, so 2^31 - 1 is the
  // largest that can be advertised (2^32 - 1 is asked for).
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.SetMaxReceiveMessageSize(kMaxBlockRequestBytes);
  // gRPC binds with SO_REUSEPORT by default, which would let a second node on
  // the host share the port instead of failing to start.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
}

}  // namespace validator
