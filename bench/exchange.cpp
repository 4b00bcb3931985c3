// Block exchange throughput on loopback.
//
// CatchUp: a node that lacks a 10,000-block chain pulls it from one peer. The
// peer is a bench-only gRPC server on 127.0.0.2:56783 answering from its own
// map (BlockCache is process-wide, so the real service would answer from the
// puller's own cache); the pulling side is the node's pull code.
//
// Serve*: concurrent clients call GetBlock as fast as they can; the node's
// server on 127.0.0.3 against a bare server on 127.0.0.4 that answers every
// call with one fixed buffer.
//
// Run alone, with nothing else bound to port 56783, stderr sent to /dev/null
// (every fetched block is logged).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "blockchain/gob.hpp"
#include "discovery/peers.hpp"
#include "platform/random.hpp"
#include "tests/support/fake-peer.hpp"
#include "tests/validator/exchange-support.hpp"
#include "validator/block_cdn/service.grpc.pb.h"
#include "validator/delivery.hpp"
#include "validator/pull.hpp"

namespace {

namespace asio = boost::asio;
using blockchain::Block;

constexpr int kChainLength = 10'000;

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
  if (!blockchain::BlockCache.Contains(0)) blockchain::InitLedger();
  testing_support::FakePeer peer("127.0.0.2");
  if (!peer.Listening()) return state.SkipWithError("127.0.0.2:56783 is taken");
  discovery::SetActiveNodes({"127.0.0.2"});
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Block> chain_blocks = MakeChain(kChainLength);
    for (const Block& block : chain_blocks) peer.Add(block);
    auto head = std::make_shared<const Block>(chain_blocks.back());
    blockchain::BlockCacheDetached.Store(head);
    blockchain::Chain chain;
    state.ResumeTiming();

    auto done =
        asio::co_spawn(testing_support::TestLoop(), validator::pull(chain, head), asio::use_future);
    done.wait();
    if (chain.HeadUUID() != head->UUID) return state.SkipWithError("the chain was not pulled");
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
  discovery::SetActiveNodes({});
}
BENCHMARK(BM_CatchUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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

// The blocks every serving benchmark asks for, stored in BlockCache.
const std::vector<Block>& ServedBlocks() {
  static const std::vector<Block> blocks = [] {
    if (!blockchain::BlockCache.Contains(0)) blockchain::InitLedger();
    std::vector<Block> made = MakeChain(1000);
    for (const Block& block : made) blockchain::BlockCache.Store(block);
    return made;
  }();
  return blocks;
}

// Each benchmark thread is one client with a connection of its own, making
// one call after the other.
void RunClient(benchmark::State& state, const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = BlockDelivery::NewStub(
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  const auto& blocks = ServedBlocks();
  size_t next = static_cast<size_t>(state.thread_index()) * 97;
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

void BM_ServeGetBlock(benchmark::State& state) {
  static auto server = [] {
    ServedBlocks();
    auto running = validator::serveBlocks("127.0.0.3", validator::kBlockDeliveryPort);
    return running.ok() ? std::move(*running) : nullptr;
  }();
  if (!server) return state.SkipWithError("127.0.0.3:56783 is taken");
  RunClient(state, "127.0.0.3:56783");
}
BENCHMARK(BM_ServeGetBlock)->ThreadRange(1, 8)->UseRealTime()->MinTime(3);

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
  RunClient(state, "127.0.0.4:56783");
}
BENCHMARK(BM_ServeBare)->ThreadRange(1, 8)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
