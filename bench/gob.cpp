// Encode and decode of the binary block form for blocks of 0, 3 and 100
// transactions, the sizes of an idle network, of a busy second and of a full
// pool drain.
#include "blockchain/gob.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/gob-writer.hpp"

namespace {

using blockchain::Block;
using namespace std::string_literals;
using testing_support::gob::Int;
using testing_support::gob::Message;
using testing_support::gob::Text;
using testing_support::gob::Uint;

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

// Streams built to make a decoder work hard. Their decode time must grow in
// proportion to their length: the bytes per second stay flat across sizes.

// The description message of a record type with the given fields.
std::string recordType(int64_t id, const std::vector<std::pair<std::string, int64_t>>& fields) {
  std::string list = Uint(fields.size());
  for (const auto& [name, type] : fields) {
    list += '\x01' + Text(name) + '\x01' + Int(type) + '\0';
  }
  const std::string common = '\x01' + Text("T") + '\x01' + Int(id) + '\0';
  return Message(Int(-id) + '\x03' + ('\x01' + common + '\x01' + list + '\0') + '\0');
}

std::string listType(int64_t id, int64_t element) {
  const std::string common = '\x01' + Text("L") + '\x01' + Int(id) + '\0';
  return Message(Int(-id) + '\x02' + ('\x01' + common + '\x01' + Int(element) + '\0') +
                 '\0');
}

void decodeCrafted(benchmark::State& state, const std::string& bytes) {
  Block check;
  const platform::Status decoded = blockchain::FromGob(check, bytes);
  if (!decoded.ok()) state.SkipWithError(decoded.error().message.c_str());
  for (auto _ : state) {
    Block block;
    platform::Status status = blockchain::FromGob(block, bytes);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// N type descriptions under scattered numbers, each record referring to the
// next, and a value that reads through the last 20 of them.
void BM_DecodeManyTypes(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto number = [](int64_t i) {
    return static_cast<int64_t>(64 + (static_cast<uint64_t>(i) * 0x9e3779b97f4a7c1) % (1ull << 40));
  };
  std::string bytes;
  for (int64_t i = 0; i < n; ++i) bytes += recordType(number(i), {{"Next", number(i + 1)}});
  bytes += recordType(number(n), {{"UUID", 3}});
  std::string chain = "\x01\x05\x00"s;  // the record of type number(n): UUID 5
  for (int i = 0; i < 20; ++i) chain = '\x01' + chain + '\0';
  const int64_t value_type = int64_t{1} << 50;
  bytes += recordType(value_type, {{"UUID", 3}, {"Next", number(n - 20)}});
  bytes += Message(Int(value_type) + "\x01\x07\x01" + chain + '\0');
  decodeCrafted(state, bytes);
}
BENCHMARK(BM_DecodeManyTypes)->RangeMultiplier(4)->Range(64, 16384);

// A value record with N fields named Transactions, all lists of one record of N
// fields named OwnerID: planning must not multiply the two.
void BM_DecodeManyMatchedFields(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<std::pair<std::string, int64_t>> block_fields(n, {"Transactions", 66});
  std::vector<std::pair<std::string, int64_t>> tx_fields(n, {"OwnerID", 3});
  const std::string bytes = recordType(64, block_fields) + listType(66, 65) +
                            recordType(65, tx_fields) +
                            Message(Int(64) + "\x01\x01\x02\x07\x00\x00"s);
  decodeCrafted(state, bytes);
}
BENCHMARK(BM_DecodeManyMatchedFields)->RangeMultiplier(4)->Range(64, 16384);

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
