// Decoding of the JSON request bodies of POST /transactions and POST /blocks,
// from the body text to the records the handlers pass on, as the handlers do it.
#include "platform/json.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "blockchain/json-forms.hpp"

namespace {

using blockchain::Block;
using blockchain::Transaction;

// A block as a peer's GET /blocks/ID writes it: miner "alpha-517", a chain's
// timestamp, and `transactions` transactions with 32-byte payloads.
Block makeBlock(int index, int transactions) {
  Block block;
  block.Timestamp = 1765700000.25 + index;
  block.MinerAddress = "alpha-517";
  block.UUID = 0x1122334455667788u + static_cast<uint64_t>(index);
  block.Height = 3 + static_cast<uint32_t>(index);
  block.ParentUUID = 0x0102030405060708u + static_cast<uint64_t>(index);
  for (int i = 0; i < transactions; ++i) {
    block.AddTransaction({static_cast<uint32_t>(1000 + i), static_cast<uint32_t>(i),
                          std::string(32, static_cast<char>('a' + i % 26))});
  }
  return block;
}

// The body of POST /blocks: `blocks` blocks of `transactions` transactions each.
std::string blocksBody(int blocks, int transactions) {
  std::string body;
  platform::JsonWriter writer(body);
  writer.BeginArray();
  for (int i = 0; i < blocks; ++i) blockchain::WriteJson(writer, makeBlock(i, transactions));
  writer.EndArray();
  return body;
}

void BM_DecodeTransactionBody(benchmark::State& state) {
  const std::string body =
      R"({"OwnerID":4000000001,"Nonce":17,"Data":"a payload of 32 bytes, no escape"})";
  for (auto _ : state) {
    Transaction tx;
    auto status = platform::DecodeFirstJson(body, tx);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(tx);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeTransactionBody);

// Arguments: blocks in the body, transactions per block.
void BM_DecodeBlocksBody(benchmark::State& state) {
  const std::string body =
      blocksBody(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::vector<Block> blocks;
    auto status = platform::DecodeFirstJson(body, blocks);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeBlocksBody)->Args({1, 0})->Args({1, 3})->Args({1, 100})->Args({100, 3});

}  // namespace

BENCHMARK_MAIN();
