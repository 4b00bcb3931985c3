// The monitor API: the node's HTTP interface on TCP port 56780, through which
// nodes, tools and administrators read blocks, the head, owners and
// transactions, submit transactions and manage peers.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace blockchain {
class Chain;
class TxPool;
}  // namespace blockchain

namespace monitor {

// The port of the monitor API.
inline constexpr uint16_t kMonitorPort = 56780;

// Remembers `chain` and `tx_pool` for the handlers, registers every route and
// starts the server on `io`; returns at once. A server that cannot listen only
// logs its failure; the rest of the node runs on without it. Call once.
void Start(boost::asio::io_context& io, blockchain::Chain& chain, blockchain::TxPool& tx_pool);

// The chain that the handlers query and the pool that they feed; set once by
// Start, before the server starts, and only read afterwards.
extern blockchain::Chain* theChain;
extern blockchain::TxPool* theTxPool;

// `text` as an unsigned decimal number of type T: ASCII digits only, leading
// zeros allowed, no sign or blanks; nullopt when empty or out of range.
template <class T>
std::optional<T> parseDecimal(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace monitor
