// Block exchange throughput on loopback.
//
// CatchUp: a node that lacks a 10,000-block chain pulls it from one peer. The
// peer is a bench-only gRPC server on 127.0.0.2:56783 answering from its own
// map; the pulling side is the node's pull code on a node context of its own.
//
// Serve*: concurrent clients call GetBlock as fast as they can (each finished
// call starts the next); the node's server on 127.0.0.3 against a bare server
// on 127.0.0.4 that answers every call with one fixed buffer.
//
// Run alone, with nothing else bound to port 56783, stderr sent to /dev/null
// (every fetched block is logged).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "blockchain/gob.hpp"
#include "discovery/peers.hpp"
#include "platform/random.hpp"
#include "tests/support/fake-peer.hpp"
#include "tests/support/test-node.hpp"
#include "tests/validator/exchange-support.hpp"
#include "validator/block_cdn/service.grpc.pb.h"
#include "validator/delivery.hpp"
#include "validator/pull.hpp"
#include "vorneth_config/endpoints.hpp"

namespace {

namespace asio = boost::asio;
using blockchain::Block;

// The catch-up's chain: 10,000 blocks, or as many as VORNETH_CATCH_UP_BLOCKS
// says (a catch-up of a million blocks takes minutes, so it runs only when
// asked for, and once).
int catchUpLength() {
  const char* asked = std::getenv("VORNETH_CATCH_UP_BLOCKS");
  return asked != nullptr ? std::atoi(asked) : 10'000;
}
const int kChainLength = catchUpLength();

// A chain of `length` blocks above genesis, each with one transaction, oldest
// first, as the node would have mined them.
std::vector<Block> MakeChain(int length) {
  std::vector<Block> blocks;
  Block parent;  // genesis
  for (int i = 0; i < length; ++i) {
    Block block = testing_support::ChildOf(parent);
    block.MinerAddress = "alpha-517";
    block.AddTransaction({static_cast<uint32_t>(i % 100), static_cast<uint32_t>(i / 100), "data"});
    blocks.push_back(block);
    parent = block;
  }
  return blocks;
}

void BM_CatchUp(benchmark::State& state) {
  testing_support::FakePeer peer("127.0.0.2");
  if (!peer.Listening()) return state.SkipWithError("127.0.0.2:56783 is taken");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Block> chain_blocks = MakeChain(kChainLength);
    for (const Block& block : chain_blocks) peer.Add(block);
    auto head = std::make_shared<const Block>(chain_blocks.back());
    cmd::Node& node = testing_support::KeptNode();
    node.ActiveNodes.Publish({"127.0.0.2"});
    node.BlockCacheDetached.Store(head);
    state.ResumeTiming();

    auto done = asio::co_spawn(testing_support::TestLoop(), validator::pull(node.Pulls, head, ""),
                               asio::use_future);
    done.wait();
    if (node.LocalChain.HeadUUID() != head->UUID) {
      return state.SkipWithError("the chain was not pulled");
    }
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_CatchUp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kChainLength > 10'000 ? 1 : 5);

// The reference for CatchUp: the same peer's blocks fetched one after the other
// by plain blocking calls on one open channel, without any of the node's work.
void BM_SequentialCalls(benchmark::State& state) {
  testing_support::FakePeer peer("127.0.0.2");
  if (!peer.Listening()) return state.SkipWithError("127.0.0.2:56783 is taken");
  std::vector<Block> blocks = MakeChain(kChainLength);
  for (const Block& block : blocks) peer.Add(block);
  auto stub = BlockDelivery::NewStub(
      grpc::CreateChannel("127.0.0.2:56783", grpc::InsecureChannelCredentials()));
  size_t next = 0;
  for (auto _ : state) {
    BlockUUID request;
    request.set_uuid(blocks[next++ % blocks.size()].UUID);
    BlockGob answer;
    grpc::ClientContext context;
    if (!stub->GetBlock(&context, request, &answer).ok()) {
      return state.SkipWithError("GetBlock failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SequentialCalls)->UseRealTime()->MinTime(3);

// Answers every call with one fixed buffer: the reference for the server.
class BareService : public BlockDelivery::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetBlock(grpc::CallbackServerContext* context, const BlockUUID*,
                                     BlockGob* response) override {
    auto* reactor = context->DefaultReactor();
    response->set_buffer(answer);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  std::string answer;
};

// The node context whose stores the node's server answers from.
cmd::Node& ServingNode() {
  static cmd::Node& node = testing_support::KeptNode();
  return node;
}

// The blocks every serving benchmark asks for, stored in the serving node's
// BlockCache.
const std::vector<Block>& ServedBlocks() {
  static const std::vector<Block> blocks = [] {
    std::vector<Block> made = MakeChain(1000);
    for (const Block& block : made) ServingNode().BlockCache.Store(block);
    return made;
  }();
  return blocks;
}

// One client connection keeping `in_flight` calls running: each completed call
// starts the next at once, until the end time. Callbacks run on gRPC's threads.
class LoadClient {
 public:
  LoadClient(const std::string& target, int in_flight) : in_flight_(in_flight) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    stub_ = BlockDelivery::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }

  void Start(std::chrono::steady_clock::time_point end) {
    end_ = end;
    for (int i = 0; i < in_flight_; ++i) call(std::make_unique<Call>(), i * 97);
  }

  // Waits until every call has ended; the number of successful calls.
  int64_t Wait() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return finished_ == in_flight_; });
    return completed_;
  }

  bool Failed() const { return failed_; }

 private:
  struct Call {
    grpc::ClientContext context;
    BlockUUID request;
    BlockGob answer;
  };

  void call(std::unique_ptr<Call> next, size_t index) {
    const auto& blocks = ServedBlocks();
    next->request.set_uuid(blocks[index % blocks.size()].UUID);
    Call* raw = next.release();
    stub_->async()->GetBlock(&raw->context, &raw->request, &raw->answer,
                             [this, raw, index](grpc::Status status) {
                               std::unique_ptr<Call> done(raw);
                               if (!status.ok()) failed_ = true;
                               if (status.ok() && std::chrono::steady_clock::now() < end_) {
                                 ++completed_;
                                 call(std::make_unique<Call>(), index + 1);
                                 return;
                               }
                               std::lock_guard lock(mu_);
                               if (status.ok()) ++completed_;
                               if (++finished_ == in_flight_) ended_.notify_all();
                             });
  }

  int in_flight_;
  std::unique_ptr<BlockDelivery::Stub> stub_;
  std::chrono::steady_clock::time_point end_;
  std::atomic<int64_t> completed_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::condition_variable ended_;
  int finished_ = 0;
};

// Drives `target` with range(0) connections of range(1) calls in flight each
// for three seconds per iteration; reports calls per second.
void RunLoad(benchmark::State& state, const std::string& target) {
  int64_t calls = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<LoadClient>> clients;
    for (int i = 0; i < state.range(0); ++i) {
      clients.push_back(std::make_unique<LoadClient>(target, static_cast<int>(state.range(1))));
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (auto& client : clients) client->Start(end);
    for (auto& client : clients) {
      calls += client->Wait();
      if (client->Failed()) return state.SkipWithError("GetBlock failed");
    }
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}

void BM_ServeGetBlock(benchmark::State& state) {
  static auto server = [] {
    ServedBlocks();
    auto running =
        validator::serveBlocks("127.0.0.3", vorneth_config::kBlockDeliveryPort,
                               ServingNode().BlockCache, ServingNode().BlockCacheDetached);
    return running.ok() ? std::move(*running) : nullptr;
  }();
  if (!server) return state.SkipWithError("127.0.0.3:56783 is taken");
  RunLoad(state, "127.0.0.3:56783");
}
BENCHMARK(BM_ServeGetBlock)
    ->ArgsProduct({{1, 4}, {1, 16}})
    ->ArgNames({"connections", "in_flight"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ServeBare(benchmark::State& state) {
  static auto* service = new BareService;
  static auto server = [] {
    service->answer = blockchain::ToGob(ServedBlocks()[500]);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.4:56783", grpc::InsecureServerCredentials());
    builder.RegisterService(service);
    return builder.BuildAndStart();
  }();
  if (!server) return state.SkipWithError("127.0.0.4:56783 is taken");
  RunLoad(state, "127.0.0.4:56783");
}
BENCHMARK(BM_ServeBare)
    ->ArgsProduct({{1, 4}, {1, 16}})
    ->ArgNames({"connections", "in_flight"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
