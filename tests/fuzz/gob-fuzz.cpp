// clang-format off
// fuzz-sources: blockchain/gob.cpp blockchain/block.cpp blockchain/shared-text.cpp validator/received.cpp platform/clock.cpp platform/log.cpp platform/random.cpp vorneth_config/mining.cpp platform/fatal.cpp platform/huge-pages.cpp
// clang-format on
// Feeds arbitrary bytes to the block decoder and to what the pickup makes of a
// datagram. Besides the sanitizers' checks, whatever decodes must encode and
// decode again to the same block; and the pickup must take exactly the blocks
// that decode with a finite timestamp under a UUID that the block store does
// not hold (the genesis UUID always, and the block's own once it is stored).
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "blockchain/block.hpp"
#include "blockchain/gob.hpp"
#include "validator/received.hpp"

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

// A block store holding a genesis block, as every node's does.
blockchain::BlockCacheMap& storedBlocks() {
  static auto* stored = [] {
    auto* map = new blockchain::BlockCacheMap;
    map->Store(blockchain::Block{});
    return map;
  }();
  return *stored;
}

// Checks what the pickup makes of `datagram`, whose decoding gave `decoded`.
void checkPickup(std::string_view datagram, bool decodes, const blockchain::Block& decoded) {
  blockchain::BlockCacheMap& stored = storedBlocks();
  auto received = validator::receivedBlock(datagram, stored);
  if (received.ok() != (decodes && std::isfinite(decoded.Timestamp))) __builtin_trap();
  if (!received.ok()) return;
  bool shadowing = stored.Contains(decoded.UUID);
  if ((*received == nullptr) != shadowing) __builtin_trap();
  if (shadowing) return;
  if (!same(**received, decoded)) __builtin_trap();
  // Once the block is stored, the same datagram is left out.
  stored.Store(*received);
  auto again = validator::receivedBlock(datagram, stored);
  stored.Erase(decoded.UUID);
  if (!again.ok() || *again != nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  blockchain::Block block;
  bool decodes = blockchain::FromGob(block, datagram).ok();
  checkPickup(datagram, decodes, block);
  if (!decodes) return 0;
  const std::string bytes = blockchain::ToGob(block);
  blockchain::Block again;
  if (!blockchain::FromGob(again, bytes).ok()) __builtin_trap();
  if (!same(again, afterRoundTrip(block))) __builtin_trap();
  if (blockchain::ToGob(again) != bytes) __builtin_trap();
  return 0;
}
