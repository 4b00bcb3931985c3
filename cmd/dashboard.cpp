#include "cmd/dashboard.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "blockchain/json-forms.hpp"
#include "cmd/node.hpp"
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

// A block in the dashboard's form: the record's fields, UUIDs as strings, and
// whether the block is on the node's chain.
void writeBlock(JsonWriter& writer, const blockchain::Block& block, bool on_chain,
                bool with_transactions) {
  writer.BeginObject();
  writer.Key("UUID");
  uuidString(writer, block.UUID);
  writer.Key("ParentUUID");
  uuidString(writer, block.ParentUUID);
  writer.Key("Height");
  writer.Uint(block.Height);
  writer.Key("Timestamp");
  writer.Double(block.Timestamp);
  writer.Key("MinerAddress");
  writer.String(block.MinerAddress);
  writer.Key("TransactionCount");
  writer.Uint(block.Transactions.size());
  writer.Key("OnChain");
  writer.Bool(on_chain);
  if (with_transactions) {
    writer.Key("Transactions");
    writer.BeginArray();
    for (const auto& tx : block.Transactions) blockchain::WriteJson(writer, tx);
    writer.EndArray();
  }
  writer.EndObject();
}

void hostList(JsonWriter& writer, const std::vector<std::string>& hosts) {
  writer.BeginArray();
  for (const auto& host : hosts) writer.String(host);
  writer.EndArray();
}

// A JSON answer that any origin may read.
void publicJsonAnswer(HttpResponse& response) {
  platform::JsonAnswer(response);
  response.SetHeader("Access-Control-Allow-Origin", "*");
  response.SetHeader("Cache-Control", "no-store");
}

void publicNotFound(HttpResponse& response) {
  platform::NotFoundAnswer(response);
  response.SetHeader("Access-Control-Allow-Origin", "*");
}

void statusAnswer(const Node& node, HttpResponse& response) {
  blockchain::BlockPtr head = node.LocalChain.Head();
  JsonWriter writer(response.Body);
  writer.BeginObject();
  writer.Key("MinerAddress");
  writer.String(vorneth_config::MinerAddress());
  writer.Key("Height");
  writer.Uint(head->Height);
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
  // Newest first, walking down from the head: a fixed number of steps.
  writer.Key("Blocks");
  writer.BeginArray();
  blockchain::BlockPtr block = head;
  for (unsigned i = 0; i < kStatusBlocks && block; ++i) {
    writeBlock(writer, *block, true, false);
    if (block->UUID == 0) break;
    auto parent = blockchain::Previous(node.BlockCache, *block);
    block = parent.ok() ? *parent : nullptr;
  }
  writer.EndArray();
  writer.EndObject();
  publicJsonAnswer(response);
}

void blockAnswer(const Node& node, const blockchain::BlockPtr& block, HttpResponse& response) {
  if (!block) return publicNotFound(response);
  blockchain::BlockPtr at_height = node.LocalChain.BlockAtHeight(block->Height);
  JsonWriter writer(response.Body);
  writeBlock(writer, *block, at_height == block, true);
  publicJsonAnswer(response);
}

// /api/blocks/{UUID}, /api/heights/{Height}, /api/owners/{ID}/transactions.
void lookupAnswer(const Node& node, const HttpRequest& request, HttpResponse& response) {
  // Split as "", "api", then the route's pieces.
  auto pieces = platform::SplitPath(request.Path);
  if (pieces.size() == 4 && pieces[2] == "blocks") {
    auto uuid = monitor::parseDecimal<uint64_t>(pieces[3]);
    return blockAnswer(node, uuid ? node.BlockCache.Lookup(*uuid) : nullptr, response);
  }
  if (pieces.size() == 4 && pieces[2] == "heights") {
    auto height = monitor::parseDecimal<uint32_t>(pieces[3]);
    return blockAnswer(node, height ? node.LocalChain.BlockAtHeight(*height) : nullptr, response);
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
    response.SetHeader("X-Content-Type-Options", "nosniff");
    response.SetHeader("Cache-Control", "no-cache");
  });
}

}  // namespace

void RegisterDashboard(platform::HttpRouter& router, const Node& node) {
  auto page = fileRoute(DashboardPage(), "text/html; charset=utf-8");
  // "/" also catches every path that no other route takes.
  router.Handle("/", [page](const HttpRequest& request,
                            HttpResponse& response) -> awaitable<void> {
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
  router.Handle("/api/status", platform::GetOnly([&node](const HttpRequest&, HttpResponse& response) {
                  statusAnswer(node, response);
                }));
  router.Handle("/api/", platform::GetOnly([&node](const HttpRequest& request,
                                                   HttpResponse& response) {
                  lookupAnswer(node, request, response);
                }));
}

}  // namespace cmd
