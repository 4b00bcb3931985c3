// The operator's view of a node's two HTTP APIs: requests bounded in time, an
// answer whose status is not a success turned into an error carrying the node's
// own text, and the decoding of the answers the CLI shows. Calls are coroutines
// on the caller's executor; any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "platform/result.hpp"

namespace cli {

// "http://host:port", a host that contains a colon (an IPv6 literal) in brackets.
std::string BaseUrl(std::string_view host, uint16_t port);

// Whether `host` can stand for a node or a peer: not empty, and none of the
// characters that would end or change a URL's host or a path segment (blanks,
// control characters, "/", "?", "#", "%", "@", brackets, quotes, backslash).
bool IsUsableHost(std::string_view host);

// An answer with a success status (2xx), or an error: "no answer from ...: why"
// when none came within `limit`, and otherwise the node's error text (the body
// without its final line feed, or the status when the body is empty).
struct ApiAnswer {
  int Status = 0;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;

  // The value of the first header field named `name` (case-insensitive), or
  // nullopt when the answer has none.
  std::optional<std::string_view> Header(std::string_view name) const;
};
boost::asio::awaitable<platform::Result<ApiAnswer>> CallApi(std::chrono::milliseconds limit,
                                                            std::string method, std::string url,
                                                            std::string body = {});

// One entry of a node's peer list.
struct PeerEntry {
  std::string Host;
  bool AdministratorSpecified = false;
  bool Reachable = false;
};

// One member of a node's membership (GET /members).
struct MemberEntry {
  std::vector<std::string> Instances;
  std::vector<std::string> Addresses;
  uint64_t LastSeen = 0;  // seconds since the epoch
  bool Active = false;
};

// The answers' JSON forms; null where the API writes null for an empty list.
platform::Result<uint64_t> DecodeHead(std::string_view body);
platform::Result<blockchain::Block> DecodeBlock(std::string_view body);
platform::Result<std::vector<PeerEntry>> DecodePeers(std::string_view body);
platform::Result<std::vector<MemberEntry>> DecodeMembers(std::string_view body);
// The number of members that DELETE /members/vanished forgot.
platform::Result<uint64_t> DecodeForgotten(std::string_view body);
platform::Result<std::vector<blockchain::OwnerEntry>> DecodeOwners(std::string_view body);
platform::Result<std::vector<blockchain::OwnedTx>> DecodeOwnedTxs(std::string_view body);

}  // namespace cli
