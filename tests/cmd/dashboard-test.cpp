// The operator port's answers as browsers and tools get them, over a node
// context of the test's own: the status by the origin that asks, the bounds of
// the block answers (their size, and how many are out at once), and nosniff on
// every answer.
#include "cmd/dashboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/block.hpp"
#include "cmd/node.hpp"
#include "cmd/operator.hpp"
#include "discovery/membership.hpp"
#include "platform/http-router.hpp"
#include "platform/http-server.hpp"
#include "tests/monitor/monitor-server.hpp"
#include "tests/support/chain-builder.hpp"
#include "tests/support/test-node.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing_support::HttpReply;
using testing_support::HttpTestConnection;

constexpr std::string_view kActivePeer = "10.9.8.7";
constexpr std::string_view kAdministratorPeer = "admin-host.example";
constexpr std::string_view kVanishedMember = "node-gone";

// A node context with a host in each peer list, and a membership of the
// active peer and one that vanished: two of the three nodes, a quorum.
cmd::Node& NodeWithPeers() {
  cmd::Node& node = testing_support::KeptNode();
  node.ActiveNodes.Publish({std::string(kActivePeer)});
  node.AdministratorSpecifiedNodes.Add({std::string(kAdministratorPeer)});
  discovery::Sighting active{"node-active", {std::string(kActivePeer)}};
  node.Members.PassEnded({active, {std::string(kVanishedMember), {"10.9.8.6"}}}, 1765700000);
  node.Members.PassEnded({active}, 1765700010);
  return node;
}

// Stores a child of the genesis block under `uuid`, with one transaction
// carrying `data`. UUIDs of one width give answers whose size depends on the
// data alone.
blockchain::BlockPtr StoreBlock(cmd::Node& node, uint64_t uuid, std::string data) {
  blockchain::Block block;
  block.Timestamp = 1765700000.5;
  block.MinerAddress = "miner-1";
  block.UUID = uuid;
  block.Height = 1;
  block.AddTransaction({7, 0, std::move(data)});
  auto stored = std::make_shared<const blockchain::Block>(std::move(block));
  node.BlockCache.Store(stored);
  return stored;
}

// The answer of `router` to GET `path` with the header `fields`, from the
// route's handler itself, as the server hands it over.
platform::HttpResponse Answer(
    const platform::HttpRouter& router, std::string path,
    std::vector<std::pair<std::string_view, std::string_view>> fields = {}) {
  platform::HttpRequest request;
  request.Method = "GET";
  request.Target = path;
  request.Path = path;
  request.Headers = std::move(fields);
  platform::HttpResponse response;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await (*router.Find(request.Path))(request, response);
      },
      boost::asio::detached);
  io.run();
  return response;
}

std::string HeaderOf(const platform::HttpResponse& response, std::string_view name) {
  for (const auto& [field, value] : response.Headers) {
    if (field == name) return value;
  }
  return "";
}

// The keys of a flat JSON object, in order.
std::vector<std::string> KeysOf(std::string_view body) {
  std::vector<std::string> keys;
  static const std::regex key("\"([A-Za-z]+)\":");
  std::string text(body);
  for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it)
    keys.push_back((*it)[1]);
  return keys;
}

// Serves the operator's routes on `port` of every address (below the
// ephemeral range, one port per test) and returns once it accepts connections.
void Serve(cmd::Node& node, uint16_t port, cmd::BlockAnswerBounds bounds) {
  platform::StartHttpServer(node.Io, port, cmd::OperatorRouter(node, bounds),
                            [](const platform::Error& error) { ADD_FAILURE() << error.message; });
  node.RunIoThreads(1);
  testing_support::WaitForListener(port);
}

TEST(DashboardTest, StatusGivesThePeerListsAndMembersOnlyToItsOwnOriginAndToTools) {
  cmd::Node& node = NodeWithPeers();
  auto router = cmd::OperatorRouter(node);
  enum Form { kWhole, kHeadAlone };
  struct Case {
    const char* who;
    std::string_view host;
    std::optional<std::string_view> origin;
    Form form;
  };
  const Case cases[] = {
      {"a tool, which sends no Origin", "10.0.0.7:56785", std::nullopt, kWhole},
      {"the node's own page", "10.0.0.7:56785", "http://10.0.0.7:56785", kWhole},
      {"the node's own page, named in capitals", "node-a:56785", "HTTP://Node-A:56785", kWhole},
      {"the own page by an IPv6 address", "[fd00::7]:56785", "http://[fd00::7]:56785", kWhole},
      {"a peer's dashboard", "10.0.0.7:56785", "http://10.0.0.8:56785", kHeadAlone},
      {"a page of the same host on another port", "10.0.0.7:56785", "http://10.0.0.7:8080",
       kHeadAlone},
      {"a page that names our origin as its prefix", "10.0.0.7:56785", "http://10.0.0.7:567851",
       kHeadAlone},
      {"a page of the same host and port over https", "10.0.0.7:56785", "https://10.0.0.7:56785",
       kHeadAlone},
      {"a sandboxed or local page", "10.0.0.7:56785", "null", kHeadAlone},
      {"a request that names no host", "", "http://10.0.0.7:56785", kHeadAlone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    if (!c.host.empty()) fields.emplace_back("Host", c.host);
    if (c.origin) fields.emplace_back("Origin", *c.origin);
    auto answer = Answer(*router, "/api/status", fields);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(HeaderOf(answer, "Vary"), "Origin");
    EXPECT_EQ(HeaderOf(answer, "Content-Type"), "application/json");
    if (c.form == kWhole) {
      EXPECT_THAT(answer.Body,
                  HasSubstr(std::string("\"ActivePeers\":[\"") + std::string(kActivePeer) + "\"]"));
      EXPECT_THAT(answer.Body, HasSubstr(std::string("\"AdministratorSpecifiedPeers\":[\"") +
                                         std::string(kAdministratorPeer) + "\"]"));
      EXPECT_THAT(answer.Body,
                  HasSubstr(R"("Members":{"Active":1,"Vanished":1,"Quorum":true,"Nodes":[)"
                            R"({"Instances":["node-active"],"Addresses":["10.9.8.7"],)"
                            R"("LastSeen":1765700010,"Active":true},)"
                            R"({"Instances":["node-gone"],"Addresses":["10.9.8.6"],)"
                            R"("LastSeen":1765700000,"Active":false}]})"));
      EXPECT_EQ(HeaderOf(answer, "Access-Control-Allow-Origin"), "");
    } else {
      // What a peer's dashboard reads, and nothing of the network.
      EXPECT_THAT(KeysOf(answer.Body), ElementsAre("MinerAddress", "Height", "HeadAge"));
      EXPECT_THAT(answer.Body, Not(HasSubstr(kActivePeer)));
      EXPECT_THAT(answer.Body, Not(HasSubstr(kAdministratorPeer)));
      EXPECT_THAT(answer.Body, Not(HasSubstr(kVanishedMember)));
      EXPECT_EQ(HeaderOf(answer, "Access-Control-Allow-Origin"), "*");
    }
  }
}

TEST(DashboardTest, StatusListsTheLatestBlocksUpToItsBound) {
  cmd::Node& node = testing_support::KeptNode();
  // One miner's address of 60 KiB of control bytes, 360 KiB as JSON: two
  // summaries fit into the bound, the third would pass it.
  const std::string miner(60 << 10, '\x01');
  auto chain = testing_support::BuildChain(
      node.LocalChain, {{.miner = "m"}, {.miner = miner}, {.miner = miner}, {.miner = miner}});
  auto answer = Answer(*cmd::OperatorRouter(node), "/api/status");
  ASSERT_EQ(answer.Status, 200);
  std::vector<std::string> listed;
  static const std::regex uuid("\"UUID\":\"([0-9]+)\"");
  for (std::sregex_iterator it(answer.Body.begin(), answer.Body.end(), uuid), end; it != end; ++it)
    listed.push_back((*it)[1]);
  EXPECT_THAT(listed, ElementsAre(std::to_string(chain[4]->UUID), std::to_string(chain[3]->UUID)));
  EXPECT_LT(answer.Body.size(), cmd::kMaxStatusBlockListBytes);
}

TEST(DashboardTest, BlockAnswersAreWholeUpToTheirBoundAndRefusedBeyondIt) {
  cmd::Node& node = testing_support::KeptNode();
  // The answer's size without data, from routes without a small bound.
  StoreBlock(node, 1000, "");
  const size_t empty = Answer(*cmd::OperatorRouter(node), "/api/blocks/1000").Content().size();
  constexpr size_t kBound = 1024;
  const size_t room = kBound - empty;  // plain bytes of data that fit exactly
  // 200 control bytes take 1,200 in JSON: the bound counts what is written.
  auto on_chain = StoreBlock(node, 1004, std::string(200, '\x01'));
  ASSERT_TRUE(node.LocalChain.TrySwitchHead(on_chain->UUID));
  StoreBlock(node, 1001, std::string(room, 'x'));
  StoreBlock(node, 1002, std::string(room + 1, 'x'));
  StoreBlock(node, 1003, std::string(room - 6, 'x') + "\x01");
  auto router = cmd::OperatorRouter(node, {.max_bytes = kBound, .at_once = 4});
  struct Case {
    const char* what;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"exactly at the bound", "/api/blocks/1001", 200},
      {"a control byte that fills the bound exactly", "/api/blocks/1003", 200},
      {"one byte beyond", "/api/blocks/1002", 413},
      {"escaped beyond, though its bytes are few", "/api/blocks/1004", 413},
      {"the same block by its height", "/api/heights/1", 413},
      {"no such block", "/api/blocks/999", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = Answer(*router, c.path);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(HeaderOf(answer, "Access-Control-Allow-Origin"), "*");
    if (c.status == 200) {
      EXPECT_EQ(answer.Content().size(), kBound);
      EXPECT_TRUE(answer.Content().ends_with("}]}\n"));
      EXPECT_EQ(HeaderOf(answer, "Content-Type"), "application/json");
    }
    if (c.status == 413) {
      EXPECT_EQ(HeaderOf(answer, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_THAT(answer.Body, HasSubstr("超过上限 1024 字节"));
      EXPECT_TRUE(answer.Body.ends_with("\n"));
    }
  }
}

TEST(DashboardTest, BlockAnswersOutAtOnceAreBoundedAndGiveTheirPlaceBack) {
  cmd::Node& node = testing_support::KeptNode();
  StoreBlock(node, 2001, "small");
  StoreBlock(node, 2002, std::string(2000, 'x'));
  auto router = cmd::OperatorRouter(node, {.max_bytes = 1024, .at_once = 2});
  auto first = Answer(*router, "/api/blocks/2001");
  auto second = Answer(*router, "/api/blocks/2001");
  ASSERT_EQ(first.Status, 200);
  ASSERT_EQ(second.Status, 200);
  // Both bodies are still out: the third is refused at once.
  auto refused = Answer(*router, "/api/blocks/2001");
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, "已有 2 个区块应答在发送中, 请稍后再试\n");
  EXPECT_EQ(HeaderOf(refused, "Retry-After"), "1");
  EXPECT_EQ(HeaderOf(refused, "Access-Control-Allow-Origin"), "*");
  // A block that is not there takes no place.
  EXPECT_EQ(Answer(*router, "/api/blocks/999").Status, 404);
  // Once a body is let go, its place serves the next; a refused block gives
  // its place back at once.
  first = {};
  EXPECT_EQ(Answer(*router, "/api/blocks/2002").Status, 413);
  EXPECT_EQ(Answer(*router, "/api/blocks/2002").Status, 413);
  EXPECT_EQ(Answer(*router, "/api/blocks/2001").Status, 200);
}

TEST(DashboardTest, AWrittenBlockAnswerHoldsNoPlaceWhileItsConnectionIdles) {
  constexpr uint16_t kPort = 26811;
  cmd::Node& node = testing_support::KeptNode();
  StoreBlock(node, 3001, "kept alive");
  Serve(node, kPort, {.max_bytes = 1024, .at_once = 1});
  HttpTestConnection idle(kPort);
  ASSERT_EQ(idle.Call("GET", "/api/blocks/3001").Status, 200);
  // The server lets the body go once written; the connection stays open.
  HttpReply next;
  for (int attempt = 0; attempt < 200 && next.Status != 200; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    next = HttpTestConnection(kPort).Call("GET", "/api/blocks/3001");
  }
  EXPECT_EQ(next.Status, 200) << next.Body;
  EXPECT_EQ(idle.Call("GET", "/api/blocks/3001").Status, 200);
}

TEST(DashboardTest, EveryAnswerOfTheOperatorPortForbidsSniffing) {
  constexpr uint16_t kPort = 26812;
  cmd::Node& node = NodeWithPeers();
  StoreBlock(node, 4001, "plain");
  StoreBlock(node, 4002, std::string(2000, 'x'));
  Serve(node, kPort, {.max_bytes = 1024, .at_once = 4});
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/", 200},
      {"GET", "/dashboard.js", 200},
      {"GET", "/dashboard.css", 200},
      {"GET", "/chart.js", 200},
      {"GET", "/metrics", 200},
      {"GET", "/openapi.json", 200},
      {"GET", "/api/status", 200},
      {"GET", "/api/blocks/4001", 200},
      {"GET", "/api/heights/0", 200},
      {"GET", "/api/owners/7/transactions", 200},
      {"GET", "/api/blocks/4002", 413},
      {"GET", "/api/blocks/x", 404},
      {"GET", "/index.html", 404},
      {"POST", "/metrics", 405},
      {"DELETE", "/api/status", 405},
      {"GET", "/%zz", 400},
      // A target that no route takes: the server's own not-found answer.
      {"OPTIONS", "*", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    HttpTestConnection connection(kPort);
    auto reply = connection.Call(c.method, c.target);
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(reply.Headers.count("X-Content-Type-Options"), 1u);
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
