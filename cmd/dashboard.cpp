#include "cmd/dashboard.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "blockchain/json-forms.hpp"
#include "cmd/node.hpp"
#include "monitor/node.hpp"
#include "monitor/start.hpp"
#include "platform/clock.hpp"
#include "platform/http-router.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "vorneth_config/mining.hpp"

namespace cmd {

// The page's files, as built in (gen/cmd/dashboard-*.cpp).
std::string_view DashboardPage();
std::string_view DashboardScript();
std::string_view DashboardStyle();
std::string_view ChartScript();

namespace {

using boost::asio::awaitable;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::JsonWriter;

// The page runs only its own files, draws only its own images, and may read
// JSON from any node's operator port.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src *; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void uuidString(JsonWriter& writer, uint64_t uuid) { writer.String(std::to_string(uuid)); }

// The fields of a block in the dashboard's form, with `miner` as its miner
// address: the record's fields, UUIDs as strings, and whether the block is on
// the node's chain.
void writeBlockFields(JsonWriter& writer, const blockchain::Block& block, std::string_view miner,
                      bool on_chain) {
  writer.Key("UUID");
  uuidString(writer, block.UUID);
  writer.Key("ParentUUID");
  uuidString(writer, block.ParentUUID);
  writer.Key("Height");
  writer.Uint(block.Height);
  writer.Key("Timestamp");
  writer.Double(block.Timestamp);
  writer.Key("MinerAddress");
  writer.String(miner);
  writer.Key("TransactionCount");
  writer.Uint(block.Transactions.size());
  writer.Key("OnChain");
  writer.Bool(on_chain);
}

// A block in the dashboard's form, with its transactions or without.
void writeBlock(JsonWriter& writer, const blockchain::Block& block, bool on_chain,
                bool with_transactions) {
  writer.BeginObject();
  writeBlockFields(writer, block, block.MinerAddress, on_chain);
  if (with_transactions) {
    writer.Key("Transactions");
    writer.BeginArray();
    for (const auto& tx : block.Transactions) blockchain::WriteJson(writer, tx);
    writer.EndArray();
  }
  writer.EndObject();
}

// The size of writeBlock's text of `block`, counted without writing what
// outside input fills (the miner address and the transactions' data): a block
// may hold 64 MiB of it, and its JSON six times that.
size_t blockTextSize(const blockchain::Block& block, bool on_chain, bool with_transactions) {
  std::string text;
  JsonWriter head(text);
  head.BeginObject();
  writeBlockFields(head, block, "", on_chain);
  head.EndObject();
  // The text holds "" where the address goes.
  size_t size = text.size() - 2 + platform::JsonStringSize(block.MinerAddress);
  if (!with_transactions) return size;
  size += std::string_view(R"(,"Transactions":[])").size();
  for (const auto& tx : block.Transactions) {
    text.clear();
    JsonWriter frame(text);
    blockchain::WriteJson(frame, blockchain::Transaction{tx.OwnerID, tx.Nonce, {}});
    size += text.size() - 2 + platform::JsonStringSize(tx.Data);
  }
  if (!block.Transactions.empty()) size += block.Transactions.size() - 1;  // the commas
  return size;
}

void hostList(JsonWriter& writer, const std::vector<std::string>& hosts) {
  writer.BeginArray();
  for (const auto& host : hosts) writer.String(host);
  writer.EndArray();
}

void allowAnyOrigin(HttpResponse& response) {
  response.SetHeader("Access-Control-Allow-Origin", "*");
}

// A JSON answer that any origin may read.
void publicJsonAnswer(HttpResponse& response) {
  platform::JsonAnswer(response);
  allowAnyOrigin(response);
  response.SetHeader("Cache-Control", "no-store");
}

void publicNotFound(HttpResponse& response) {
  platform::NotFoundAnswer(response);
  allowAnyOrigin(response);
}

void publicError(HttpResponse& response, std::string_view message, int status) {
  platform::ErrorAnswer(response, message, status);
  allowAnyOrigin(response);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Whether `request` comes from a page of another origin than the operator
// port's own, which is plain HTTP on the host and port that the request's Host
// names. A request without Origin (a tool, or the page reading its own node:
// a browser sends none then) is not; "null" (a sandboxed or local page) is.
bool fromAnotherOrigin(const HttpRequest& request) {
  std::string_view origin = request.Header("Origin");
  if (origin.empty()) return false;
  std::string_view host = request.Header("Host");
  return host.empty() || !equalsIgnoringCase(origin, fmt::format("http://{}", host));
}

// The membership: its counts, whether this node has a quorum (it and its
// active members are more than half of it, itself included), and the members,
// the active ones first. The counts are those of the list written.
void membersFacts(JsonWriter& writer, const discovery::Membership& membership) {
  const std::vector<discovery::Member> members = membership.List();
  const size_t active = static_cast<size_t>(std::count_if(
      members.begin(), members.end(), [](const discovery::Member& m) { return m.Active; }));
  writer.BeginObject();
  writer.Key("Active");
  writer.Uint(active);
  writer.Key("Vanished");
  writer.Uint(members.size() - active);
  writer.Key("Quorum");
  writer.Bool(membership.IsMajority(active));
  writer.Key("Nodes");
  writer.BeginArray();
  for (const discovery::Member& member : members) discovery::WriteJson(writer, member);
  writer.EndArray();
  writer.EndObject();
}

// What a peer's dashboard reads of this node: its head, and who mines here.
void headFacts(JsonWriter& writer, const blockchain::Block& head) {
  writer.Key("MinerAddress");
  writer.String(vorneth_config::MinerAddress());
  writer.Key("Height");
  writer.Uint(head.Height);
}

// The head alone, for pages of other origins.
void peerStatusAnswer(const Node& node, HttpResponse& response) {
  blockchain::BlockPtr head = node.LocalChain.Head();
  JsonWriter writer(response.Body);
  writer.BeginObject();
  headFacts(writer, *head);
  writer.Key("HeadAge");
  writer.Double(platform::NowSeconds() - head->Timestamp);
  writer.EndObject();
  publicJsonAnswer(response);
}

// Everything, peer lists included, for the page's own origin and for tools.
void statusAnswer(const Node& node, HttpResponse& response) {
  blockchain::BlockPtr head = node.LocalChain.Head();
  JsonWriter writer(response.Body);
  writer.BeginObject();
  headFacts(writer, *head);
  writer.Key("HeadUUID");
  uuidString(writer, head->UUID);
  writer.Key("HeadAge");
  writer.Double(platform::NowSeconds() - head->Timestamp);
  writer.Key("PoolSize");
  writer.Uint(node.LocalTxPool.Size());
  writer.Key("ActivePeers");
  hostList(writer, *node.ActiveNodes.Snapshot());
  writer.Key("AdministratorSpecifiedPeers");
  hostList(writer, node.AdministratorSpecifiedNodes.List());
  writer.Key("Members");
  membersFacts(writer, node.Members);
  // Newest first, walking down from the head: a fixed number of steps.
  writer.Key("Blocks");
  writer.BeginArray();
  blockchain::BlockPtr block = head;
  size_t listed = 0;
  for (unsigned i = 0; i < kStatusBlocks && block; ++i) {
    listed += blockTextSize(*block, true, false) + 1;
    if (listed > kMaxStatusBlockListBytes) break;
    writeBlock(writer, *block, true, false);
    if (block->UUID == 0) break;
    auto parent = blockchain::Previous(node.BlockCache, *block);
    block = parent.ok() ? *parent : nullptr;
  }
  writer.EndArray();
  writer.EndObject();
  platform::JsonAnswer(response);
  response.SetHeader("Cache-Control", "no-store");
}

// The places of the block answers out at once. Safe for concurrent use.
class AnswerPlaces : public std::enable_shared_from_this<AnswerPlaces> {
 public:
  explicit AnswerPlaces(size_t count) : free_(count) {}

  // A place, given back when the last copy of the token goes; null when every
  // place is taken.
  std::shared_ptr<void> Take() {
    size_t free = free_.load();
    do {
      if (free == 0) return nullptr;
    } while (!free_.compare_exchange_weak(free, free - 1));
    return {static_cast<void*>(this),
            [places = shared_from_this()](void*) { places->free_.fetch_add(1); }};
  }

 private:
  std::atomic<size_t> free_;
};

// What the block routes share: their bounds and the places taken.
struct BlockRoutes {
  BlockAnswerBounds bounds;
  std::shared_ptr<AnswerPlaces> places;
};

// The block with its transactions, unless the answer would pass the bound or
// the places are all taken. The body holds its place until the server lets it
// go, once written.
void blockAnswer(const Node& node, const BlockRoutes& routes, const blockchain::BlockPtr& block,
                 HttpResponse& response) {
  if (!block) return publicNotFound(response);
  auto place = routes.places->Take();
  if (!place) {
    publicError(response,
                fmt::format("已有 {} 个区块应答在发送中, 请稍后再试", routes.bounds.at_once), 503);
    response.SetHeader("Retry-After", "1");
    return;
  }
  bool on_chain = node.LocalChain.BlockAtHeight(block->Height) == block;
  size_t size = blockTextSize(*block, on_chain, true) + 1;  // and the line feed
  if (size > routes.bounds.max_bytes) {
    return publicError(response,
                       fmt::format("区块太大: 它的 JSON 有 {} 字节, 超过上限 {} 字节", size,
                                   routes.bounds.max_bytes),
                       413);
  }
  std::string text;
  text.reserve(size);
  JsonWriter writer(text);
  writeBlock(writer, *block, on_chain, true);
  text.push_back('\n');
  auto body = std::shared_ptr<const std::string>(
      new std::string(std::move(text)),
      [place = std::move(place)](const std::string* written) mutable {
        delete written;
        place.reset();
      });
  platform::SharedJsonAnswer(response, std::move(body));
  allowAnyOrigin(response);
  response.SetHeader("Cache-Control", "no-store");
}

// /api/blocks/{UUID}, /api/heights/{Height}, /api/owners/{ID}/transactions.
void lookupAnswer(const Node& node, const BlockRoutes& routes, const HttpRequest& request,
                  HttpResponse& response) {
  // Split as "", "api", then the route's pieces.
  auto pieces = platform::SplitPath(request.Path);
  if (pieces.size() == 4 && pieces[2] == "blocks") {
    auto uuid = monitor::parseDecimal<uint64_t>(pieces[3]);
    return blockAnswer(node, routes, uuid ? node.BlockCache.Lookup(*uuid) : nullptr, response);
  }
  if (pieces.size() == 4 && pieces[2] == "heights") {
    auto height = monitor::parseDecimal<uint32_t>(pieces[3]);
    return blockAnswer(node, routes, height ? node.LocalChain.BlockAtHeight(*height) : nullptr,
                       response);
  }
  if (pieces.size() == 5 && pieces[2] == "owners" && pieces[4] == "transactions") {
    auto owner = monitor::parseDecimal<uint32_t>(pieces[3]);
    if (!owner) return publicNotFound(response);
    auto owned = node.LocalChain.ListTxsOwnedBy(*owner);
    JsonWriter writer(response.Body);
    writer.BeginArray();
    if (owned) {
      for (const auto& tx : *owned) blockchain::WriteJson(writer, tx);
    }
    writer.EndArray();
    return publicJsonAnswer(response);
  }
  publicNotFound(response);
}

// A file of the page, which never changes while the binary runs: every
// answer is sent from the one copy.
platform::HttpHandler fileRoute(std::string_view content, std::string_view type) {
  auto body = std::make_shared<const std::string>(content);
  return platform::GetOnly([body, type](const HttpRequest&, HttpResponse& response) {
    response.SharedBody = body;
    response.SetHeader("Content-Type", type);
    response.SetHeader("Cache-Control", "no-cache");
  });
}

}  // namespace

void RegisterDashboard(platform::HttpRouter& router, const Node& node, BlockAnswerBounds bounds) {
  auto page = fileRoute(DashboardPage(), "text/html; charset=utf-8");
  // "/" also catches every path that no other route takes.
  router.Handle("/", [page](const HttpRequest& request, HttpResponse& response) -> awaitable<void> {
    if (request.Path != "/") {
      platform::NotFoundAnswer(response);
      co_return;
    }
    response.SetHeader("Content-Security-Policy", kPagePolicy);
    co_await page(request, response);
  });
  router.Handle("/dashboard.js", fileRoute(DashboardScript(), "text/javascript; charset=utf-8"));
  router.Handle("/dashboard.css", fileRoute(DashboardStyle(), "text/css; charset=utf-8"));
  router.Handle("/chart.js", fileRoute(ChartScript(), "text/javascript; charset=utf-8"));
  router.Handle("/api/status",
                platform::GetOnly([&node](const HttpRequest& request, HttpResponse& response) {
                  if (fromAnotherOrigin(request)) {
                    peerStatusAnswer(node, response);
                  } else {
                    statusAnswer(node, response);
                  }
                  // Caches keep the two forms apart.
                  response.SetHeader("Vary", "Origin");
                }));
  BlockRoutes routes{bounds, std::make_shared<AnswerPlaces>(bounds.at_once)};
  router.Handle("/api/", platform::GetOnly(
                             [&node, routes](const HttpRequest& request, HttpResponse& response) {
                               lookupAnswer(node, routes, request, response);
                             }));
}

}  // namespace cmd
