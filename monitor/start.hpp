// The monitor API: the node's HTTP interface on TCP port 56780, through which
// nodes, tools and administrators read blocks, the head, owners and
// transactions, submit transactions, manage peers and read the membership.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/http-router.hpp"

namespace boost::asio {
class io_context;
}

namespace blockchain {
class BlockCacheMap;
class Chain;
class TxPool;
}  // namespace blockchain

namespace platform {
class HttpServerStats;
}

namespace discovery {
class ActiveNodeList;
class AdministratorSpecifiedNodeList;
class Membership;
}  // namespace discovery

namespace monitor {

// What the handlers read and feed, all of it owned by the node's context and
// living as long as the server.
struct Sources {
  blockchain::Chain& chain;             // its store is BlockCache
  blockchain::BlockCacheMap& detached;  // BlockCacheDetached
  blockchain::TxPool& tx_pool;
  const discovery::ActiveNodeList& active_nodes;
  discovery::AdministratorSpecifiedNodeList& admin_specified;
  discovery::Membership& members;  // Members
};

// Registers every route, with handlers on `sources`, and starts the server on
// `io`; returns at once. A server that cannot listen only logs its failure;
// the rest of the node runs on without it.
// `stats`, when given, counts the requests; it lives for the process.
void Start(boost::asio::io_context& io, const Sources& sources,
           platform::HttpServerStats* stats = nullptr);

// `handler`, a function of (sources, request, response), as a route's handler.
template <class Handler>
platform::HttpHandler onSources(const Sources& sources, Handler handler) {
  return
      [sources, handler](const platform::HttpRequest& request, platform::HttpResponse& response) {
        return handler(sources, request, response);
      };
}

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
