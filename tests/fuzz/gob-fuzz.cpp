// fuzz-sources: blockchain/gob.cpp
// Feeds arbitrary bytes to the block decoder. Besides the sanitizers' checks,
// whatever decodes must encode and decode again to the same block.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "blockchain/gob.hpp"

namespace {

// The block as it comes back from an encoding: a list is present exactly when
// it has transactions, and -0 was written as the zero it equals.
blockchain::Block afterRoundTrip(blockchain::Block block) {
  block.HasTransactions = !block.Transactions.empty();
  if (block.Timestamp == 0) block.Timestamp = 0;
  return block;
}

// Equality with the timestamp compared bit for bit, so that NaN counts.
bool same(blockchain::Block a, blockchain::Block b) {
  if (std::bit_cast<uint64_t>(a.Timestamp) != std::bit_cast<uint64_t>(b.Timestamp)) return false;
  a.Timestamp = b.Timestamp = 0;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  blockchain::Block block;
  if (!blockchain::FromGob(block, {data, size}).ok()) return 0;
  const std::string bytes = blockchain::ToGob(block);
  blockchain::Block again;
  if (!blockchain::FromGob(again, bytes).ok()) __builtin_trap();
  if (!same(again, afterRoundTrip(block))) __builtin_trap();
  if (blockchain::ToGob(again) != bytes) __builtin_trap();
  return 0;
}
