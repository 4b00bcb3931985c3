// Encode and decode of the binary block form for blocks of 0, 3 and 100
// transactions, the sizes of an idle network, of a busy second and of a full
// pool drain.
#include "blockchain/gob.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using blockchain::Block;

Block makeBlock(int transactions) {
  Block block;
  block.Timestamp = 1765700000.25;
  block.MinerAddress = "alpha-517";
  block.UUID = 0x1122334455667788;
  block.Height = 3;
  block.ParentUUID = 0x0102030405060708;
  if (transactions == 3) {
    // The shape of a typical small block: short payloads, small owners.
    block.AddTransaction({7, 0, "hello"});
    block.AddTransaction({7, 1, ""});
    block.AddTransaction({0, 0, ""});
    return block;
  }
  for (int i = 0; i < transactions; ++i) {
    block.AddTransaction({static_cast<uint32_t>(1000 + i), static_cast<uint32_t>(i),
                          std::string(32, static_cast<char>('a' + i % 26))});
  }
  return block;
}

void BM_Encode(benchmark::State& state) {
  const Block block = makeBlock(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string bytes = blockchain::ToGob(block);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(3)->Arg(100);

// Decodes into a fresh block each time, as the pickup loop and the pull do.
void BM_Decode(benchmark::State& state) {
  const std::string bytes = blockchain::ToGob(makeBlock(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Block block;
    platform::Status status = blockchain::FromGob(block, bytes);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(3)->Arg(100);

// A stream whose descriptions come in another order, so that the decoder reads
// them instead of recognising its own: the cost of a block from a different
// encoder.
void BM_DecodeReordered(benchmark::State& state) {
  const std::string own = blockchain::ToGob(makeBlock(static_cast<int>(state.range(0))));
  // The descriptions of Block (103 bytes), the list (40) and Transaction (57):
  // put Transaction first.
  const std::string bytes = own.substr(143, 57) + own.substr(0, 143) + own.substr(200);
  Block check;
  if (!blockchain::FromGob(check, bytes).ok()) state.SkipWithError("the stream does not decode");
  for (auto _ : state) {
    Block block;
    platform::Status status = blockchain::FromGob(block, bytes);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_DecodeReordered)->Arg(3)->Arg(100);

// Copying a block makes the same allocations as decoding one (the list and
// every payload longer than 15 bytes): the floor under BM_Decode.
void BM_CopyBlock(benchmark::State& state) {
  const Block block = makeBlock(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Block copy = block;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyBlock)->Arg(3)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
