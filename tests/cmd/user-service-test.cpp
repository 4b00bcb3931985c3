// The user service against the real monitor API of this process, whose server
// answers on every loopback address and so also plays the peers 127.0.0.2 and
// ::1; and, in a network of its own, against a fake monitor that records what
// reaches it and can be told to never answer.
#include "cmd/user-service.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/chain.hpp"
#include "cmd/node.hpp"
#include "discovery/membership.hpp"
#include "discovery/peers.hpp"
#include "platform/http-server.hpp"
#include "platform/peer-budget.hpp"
#include "platform/random.hpp"
#include "tests/monitor/monitor-server.hpp"
#include "tests/support/chain-builder.hpp"
#include "tests/support/private-network.hpp"
#include "tests/validator/exchange-support.hpp"
#include "vorneth_config/endpoints.hpp"
#include "vorneth_config/peer-limits.hpp"

namespace {

using namespace std::chrono_literals;
using blockchain::Transaction;
using testing_support::ExpectErrorAnswer;
using testing_support::HttpReply;
using testing_support::HttpTestConnection;
using testing_support::Monitor;

// The chain whose head the user service of this process compares with its
// peers'; a second chain on the store of the monitor's node, kept level with
// the monitor's chain unless a test says otherwise.
blockchain::Chain& UserChain() {
  static auto* chain = new blockchain::Chain(Monitor().node.BlockCache);
  return *chain;
}

// What the user service of this process waits for before a 201: every block
// is durable, unless a test holds them back.
class TestDurability final : public cmd::DurableBlocks {
 public:
  bool Holds(const blockchain::Block&) const override { return !held_back; }
  void Hasten() override { ++hastened; }
  std::atomic<bool> held_back{false};
  std::atomic<int> hastened{0};
};

TestDurability& Durability() {
  static auto* durability = new TestDurability;
  return *durability;
}

// The nodes that the user service of this process remembers.
discovery::Membership& Members() {
  static auto* members = new discovery::Membership;
  return *members;
}

// The user service of this process, started on first use.
void UserServer() {
  static bool started = [] {
    Monitor();
    cmd::StartUserService(testing_support::TestLoop(), UserChain(), Monitor().node.ActiveNodes,
                          nullptr, &Durability(), cmd::kMaxSubmissions, nullptr, &Members());
    testing_support::WaitForListener(vorneth_config::kUserServicePort);
    return true;
  }();
  (void)started;
}

HttpReply UserCall(std::string_view method, std::string_view target, std::string_view body = {}) {
  UserServer();
  HttpTestConnection connection(vorneth_config::kUserServicePort);
  return connection.Call(method, target, body);
}

// Stores blocks made from `specs` on top of the monitor's head and moves both
// chains there; returns the new head.
blockchain::BlockPtr extendChain(std::vector<testing_support::BlockSpec> specs) {
  auto block = Monitor().chain.Head();
  for (auto& spec : specs)
    block = testing_support::StoreChild(Monitor().node.BlockCache, *block, std::move(spec));
  Monitor().chain.TrySwitchHead(block->UUID);
  UserChain().TrySwitchHead(block->UUID);
  return block;
}

void clearAdministratorSpecified() {
  Monitor().node.AdministratorSpecifiedNodes.Remove(
      Monitor().node.AdministratorSpecifiedNodes.List());
}

// An owner that no other test uses.
uint32_t freshOwner() {
  return 3000000000u + static_cast<uint32_t>(platform::Random64() % 1000000000u);
}

std::string txJson(uint32_t owner, uint32_t nonce, std::string_view data) {
  return fmt::format(R"({{"OwnerID":{},"Nonce":{},"Data":"{}"}})", owner, nonce, data);
}

// The header fields of an answer other than the ones the server always adds.
std::vector<std::string> ownHeaders(const HttpReply& reply) {
  std::vector<std::string> names;
  for (const auto& field : reply.Headers) {
    std::string name(field.name_string());
    if (name != "Date" && name != "Content-Length") names.push_back(name);
  }
  return names;
}

void expectPassThrough(const HttpReply& reply, int status, const std::string& body) {
  EXPECT_EQ(reply.Status, status);
  EXPECT_EQ(reply.Body, body);
  EXPECT_EQ(ownHeaders(reply), std::vector<std::string>{"Content-Type"});
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
}

class UserServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    UserServer();
    Monitor().node.ActiveNodes.Publish({});
    clearAdministratorSpecified();
    UserChain().TrySwitchHead(Monitor().chain.HeadUUID());
  }
  void TearDown() override {
    Monitor().node.ActiveNodes.Publish({});
    clearAdministratorSpecified();
  }
};

TEST_F(UserServiceTest, EveryRouteRefusesWhatItDoesNotServe) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  const std::string tx = txJson(1, 0, "x");
  const std::vector<Case> cases = {
      {"PUT", "/api/v1/peers", "\"10.0.0.7\"", 405, "不支持的 HTTP verb"},
      {"DELETE", "/api/v1/peers", "", 405, "不支持的 HTTP verb"},
      {"post", "/api/v1/peers", "\"10.0.0.7\"", 405, "不支持的 HTTP verb"},
      {"GET", "/api/v1/peers/10.0.0.7", "", 405, "只支持 DELETE"},
      {"POST", "/api/v1/peers/", "", 405, "只支持 DELETE"},
      {"POST", "/api/v1/owners", "", 405, "只支持 GET"},
      {"DELETE", "/api/v1/owners", "", 405, "只支持 GET"},
      {"PUT", "/api/v1/transactions", tx, 405, "不支持的 HTTP verb"},
      {"GET", "/api/v1/transactions", "", 400, "未指定 'owner'"},
      {"GET", "/api/v1/transactions?owner=", "", 400, "未指定 'owner'"},
      {"GET", "/api/v1/transactions?other=1", "", 400, "未指定 'owner'"},
      {"POST", "/api/v1/transactions", tx, 400, "缺少 'confirmation' 参数"},
      {"POST", "/api/v1/transactions?confirmation=", tx, 400, "缺少 'confirmation' 参数"},
      {"POST", "/api/v1/transactions", "not json", 400, "缺少 'confirmation' 参数"},
      {"POST", "/api/v1/peers", "42", 400, "Peer JSON 反序列化失败"},
      {"POST", "/api/v1/peers", "[\"10.0.0.7\"]", 400, "Peer JSON 反序列化失败"},
      {"POST", "/api/v1/peers", "10.0.0.7", 400, "Peer JSON 反序列化失败"},
      {"POST", "/api/v1/peers", "", 400, "Peer JSON 反序列化失败"},
      {"POST", "/api/v1/peers", "\"no-such-host.invalid\"", 500, "获取服务器自身 IP 失败"},
      {"DELETE", "/api/v1/peers/no-such-host.invalid", "", 500, "获取服务器自身 IP 失败"},
      {"GET", "/", "", 404, "404 page not found"},
      {"GET", "/api/v1", "", 404, "404 page not found"},
      {"GET", "/api/v1/owners/", "", 404, "404 page not found"},
      {"GET", "/api/v1/transactions/", "", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    ExpectErrorAnswer(UserCall(c.method, c.target, c.body), c.status, c.message);
  }
  EXPECT_TRUE(Monitor().node.AdministratorSpecifiedNodes.List().empty());

  // A HEAD request is refused like any other method, without a body.
  auto head = UserCall("HEAD", "/api/v1/peers");
  EXPECT_EQ(head.Status, 405);
  EXPECT_EQ(head.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(UserServiceTest, TransactionBodiesThatDoNotDecodeAreNamedInTheAnswer) {
  for (std::string body : {std::string("[1]"), txJson(1, 0, "x") + " trailing",
                           std::string(R"({"OwnerID":1,"Nonce":-1})"),
                           std::string(R"({"OwnerID":1,"Nonce":1.5})"), std::string("")}) {
    SCOPED_TRACE(body);
    auto reply = UserCall("POST", "/api/v1/transactions?confirmation=1", body);
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    std::string prefix = "Tx JSON (" + body + ") 反序列化失败: ";
    EXPECT_TRUE(reply.Body.starts_with(prefix) && reply.Body.size() > prefix.size() + 1 &&
                reply.Body.ends_with("\n"))
        << reply.Body;
  }
}

TEST_F(UserServiceTest, ReadsPassTheMonitorsAnswersThrough) {
  uint32_t owner = freshOwner();
  extendChain({{.txs = {{owner, 0, "a<b"}}}, {}});
  Monitor().node.AdministratorSpecifiedNodes.Add({"198.51.100.7"});

  struct Case {
    std::string user_target;
    std::string monitor_target;
  };
  const std::vector<Case> cases = {
      {"/api/v1/peers", "/peers"},
      {"/api/v1/owners", "/owners"},
      {fmt::format("/api/v1/transactions?owner={}", owner),
       fmt::format("/owners/{}/transactions", owner)},
      {fmt::format("/api/v1/transactions?owner={}&owner=1", owner),
       fmt::format("/owners/{}/transactions", owner)},
      // The monitor's not-found answer, under the JSON content type.
      {"/api/v1/transactions?owner=abc", "/owners/abc/transactions"},
      // The value is one path segment: it cannot reach another owner's list.
      {fmt::format("/api/v1/transactions?owner={}%2Ftransactions%3F", owner),
       fmt::format("/owners/{}%2Ftransactions%3F/transactions", owner)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_target);
    auto direct = testing_support::MonitorCall("GET", c.monitor_target);
    expectPassThrough(UserCall("GET", c.user_target), direct.Status, direct.Body);
  }
  EXPECT_EQ(UserCall("GET", fmt::format("/api/v1/transactions?owner={}", owner)).Body,
            fmt::format(R"([{{"Tx":{{"OwnerID":{},"Nonce":0,"Data":"a\u003cb"}},)"
                        R"("ConfirmationScore":1}}])"
                        "\n",
                        owner));
  EXPECT_EQ(UserCall("GET", "/api/v1/transactions?owner=abc").Status, 404);
}

TEST_F(UserServiceTest, JoinsAndPartsAPeer) {
  // The peer is this process's monitor on 127.0.0.2: it refuses this node's
  // own address, 127.0.0.1, so only the local list shows the change.
  testing::internal::CaptureStderr();
  auto added = UserCall("POST", "/api/v1/peers", "\"127.0.0.2\"");
  auto after_add = Monitor().node.AdministratorSpecifiedNodes.List();
  auto removed = UserCall("DELETE", "/api/v1/peers/127.0.0.2/extra");
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(added.Status, 201);
  EXPECT_EQ(added.Body, "");
  EXPECT_EQ(after_add, std::vector<std::string>{"127.0.0.2"});
  EXPECT_EQ(removed.Status, 204);
  EXPECT_TRUE(Monitor().node.AdministratorSpecifiedNodes.List().empty());
  for (std::string line : {"[  User ] 向 [Peer](127.0.0.2) 添加 [本节点](127.0.0.1)\n",
                           "[Monitor] 删除 Peer: 127.0.0.1\n",
                           "[  User ] 让 [Peer](127.0.0.2) 删除 [本节点](127.0.0.1)\n",
                           "[Monitor] 删除 Peer: 127.0.0.2\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

TEST_F(UserServiceTest, SubmitAndWaitJudgesByTheChainAndTheConfirmation) {
  uint32_t owner = freshOwner();
  // The owner's nonce 0 is two blocks deep.
  extendChain({{.txs = {{owner, 0, "paid"}}}, {}, {}});
  struct Case {
    std::string confirmation;  // the query text after "confirmation="
    std::string body;
    int status;
    std::string message;  // for error answers
  };
  const std::string same = txJson(owner, 0, "paid");
  const std::vector<Case> cases = {
      {"2", same, 201, ""},
      {"0", same, 201, ""},
      {"+1", same, 201, ""},
      {"abc", same, 201, ""},  // counts as 0
      // Only the low 32 bits count: 2^32 + 1 asks for a depth of 1.
      {"4294967297", same, 201, ""},
      {"2", fmt::format(R"({{"ownerid":{},"NONCE":0,"data":"paid","Extra":1}})", owner), 201, ""},
      {"2", txJson(owner, 0, "other"), 409, "Tx 已经存在"},
      {"-1", same, 503, "超时"},
      // Nothing with nonce 1 ever reaches the chain.
      {"0", txJson(owner, 1, "late"), 503, "超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confirmation + " " + c.body);
    auto reply = UserCall("POST", "/api/v1/transactions?confirmation=" + c.confirmation, c.body);
    if (c.status == 201) {
      EXPECT_EQ(reply.Status, 201);
      EXPECT_EQ(reply.Body, "");
    } else {
      ExpectErrorAnswer(reply, c.status, c.message);
    }
  }
}

TEST_F(UserServiceTest, A201WaitsUntilTheBlockIsDurable) {
  uint32_t owner = freshOwner();
  extendChain({{.txs = {{owner, 0, "kept"}}}});
  const std::string body = txJson(owner, 0, "kept");
  Durability().held_back = true;
  int hastened_before = Durability().hastened;
  // Never durable within the limit: the answer is the time limit's.
  ExpectErrorAnswer(UserCall("POST", "/api/v1/transactions?confirmation=0", body), 503, "超时");
  EXPECT_GT(Durability().hastened, hastened_before);

  // Durable a second after the transaction is found: then the 201 comes.
  std::atomic<bool> released{false};
  std::thread release([&] {
    std::this_thread::sleep_for(1s);
    released = true;
    Durability().held_back = false;
  });
  auto reply = UserCall("POST", "/api/v1/transactions?confirmation=0", body);
  release.join();
  EXPECT_EQ(reply.Status, 201);
  EXPECT_TRUE(released);
}

// A quorum 201 needs this node to reach more than half of the nodes that it
// remembers, the vanished ones counted; the monitor of this process stands in
// for every peer on loopback.
TEST_F(UserServiceTest, AQuorum201NeedsMoreThanHalfOfTheRememberedNodes) {
  const discovery::Sighting a{"a", {"127.0.0.2"}}, b{"b", {"127.0.0.3"}}, c{"c", {"127.0.0.4"}};
  struct Case {
    const char* name;
    std::vector<discovery::Sighting> listed;  // last pass; a, b and c remembered
    std::string query;
    int status;
    std::string quorum_or_message;
  };
  const std::vector<Case> cases = {
      {"3 of 4 reached", {a, b}, "&quorum=majority", 201, "3/4"},
      {"2 of 4 reached",
       {a},
       "&quorum=majority",
       503,
       "超时: 只连通了 4 个节点中的 2 个, 未过半数"},
      {"without the parameter, as ever", {a}, "", 201, ""},
      {"an unknown kind of quorum", {a, b}, "&quorum=all", 400, "'quorum' 参数只能是 majority"},
  };
  uint32_t owner = freshOwner();
  extendChain({{.txs = {{owner, 0, "q"}}}});
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.name);
    Members().PassEnded({a, b, c}, 1'800'000'000);
    Members().PassEnded(c_.listed, 1'800'000'010);
    std::vector<std::string> active;
    for (const auto& sighting : c_.listed) active.push_back(sighting.Addresses.front());
    Monitor().node.ActiveNodes.Publish(active);
    auto reply =
        UserCall("POST", "/api/v1/transactions?confirmation=0" + c_.query, txJson(owner, 0, "q"));
    if (c_.status == 201) {
      EXPECT_EQ(reply.Status, 201) << reply.Body;
      EXPECT_EQ(reply.Header(cmd::kQuorumHeader), c_.quorum_or_message);
    } else {
      ExpectErrorAnswer(reply, c_.status, c_.quorum_or_message);
    }
  }
  Members().PassEnded({}, 1'800'000'020);
  Members().ForgetVanished();
}

// Mines whatever the monitor's pool holds into the monitor's chain, one block
// per turn, until stopped.
class TestMiner {
 public:
  TestMiner()
      : thread_([this] {
          while (!stop_) {
            std::vector<Transaction> taken;
            Monitor().pool.PopFunc([&](Transaction tx) { taken.push_back(std::move(tx)); },
                                   [](const Transaction&) { return blockchain::Verdict::Pop; });
            auto head = Monitor().chain.Head();
            auto mined = testing_support::StoreChild(Monitor().node.BlockCache, *head,
                                                     {.txs = std::move(taken)});
            Monitor().chain.TrySwitchHead(mined->UUID);
            UserChain().TrySwitchHead(mined->UUID);
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~TestMiner() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(UserServiceTest, ASubmittedTransactionGoesThroughThePoolIntoTheChain) {
  uint32_t owner = freshOwner();
  const std::string body = txJson(owner, 0, "fresh");
  TestMiner miner;
  // No peer is known, so the transaction goes to this node's own monitor.
  auto reply = UserCall("POST", "/api/v1/transactions?confirmation=2", body);
  EXPECT_EQ(reply.Status, 201) << reply.Body;
  auto listed = testing_support::MonitorCall("GET", fmt::format("/owners/{}/transactions", owner));
  EXPECT_NE(listed.Body.find(R"("Data":"fresh")"), std::string::npos) << listed.Body;
}

// Sends GET /api/v1/owners on a thread of its own.
std::future<HttpReply> ownersLater() {
  return std::async(std::launch::async, [] { return UserCall("GET", "/api/v1/owners"); });
}

TEST_F(UserServiceTest, SyncWaitHoldsReadsWhileThisNodeIsBehindAndCatchingUp) {
  // The peer 127.0.0.2 is the monitor; the user service follows UserChain.
  auto& peer_chain = Monitor().chain;
  std::vector<blockchain::BlockPtr> grown;  // the peer's new blocks, lowest first
  auto grow = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      grown.push_back(
          testing_support::StoreChild(Monitor().node.BlockCache, *peer_chain.Head(), {}));
      peer_chain.TrySwitchHead(grown.back()->UUID);
    }
  };
  grow(10);
  Monitor().node.ActiveNodes.Publish({"127.0.0.2"});

  // Reads sent every 200 ms for `period`, each expected within `within`.
  auto readsAnsweredWithin = [](std::chrono::milliseconds within, std::chrono::seconds period) {
    auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) {
      auto reply = ownersLater();
      ASSERT_EQ(reply.wait_for(within), std::future_status::ready);
      EXPECT_EQ(reply.get().Status, 200);
      std::this_thread::sleep_for(200ms);
    }
  };
  // Ten blocks behind: for a whole check period and more, every read is
  // answered at once.
  readsAnsweredWithin(2500ms, 12s);

  // 200 blocks behind, and the head stands still: a check looks for one poll
  // (2 s) whether the node catches up, then lets the reads through.
  grow(190);
  readsAnsweredWithin(3500ms, 12s);

  // Catching up, twelve blocks a second: a check holds reads until the node
  // is within ten blocks.
  std::atomic<bool> caught_up{false};
  // Runs to its end even when an assertion below returns early.
  auto catch_up = std::async(std::launch::async, [&] {
    size_t at = 0;
    while (!caught_up) {
      at = std::min(at + 6, grown.size() - 11);
      // Set before the node is within ten blocks, which ends the check.
      caught_up = at + 11 == grown.size();
      UserChain().TrySwitchHead(grown[at]->UUID);
      std::this_thread::sleep_for(500ms);
    }
  });
  std::future<HttpReply> held;
  while (!caught_up) {
    auto reply = ownersLater();
    if (reply.wait_for(2500ms) != std::future_status::ready) {
      held = std::move(reply);
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(held.valid()) << "no read was held";
  // Within ten blocks: the check ends at its next look at the head.
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(caught_up);
  auto reply = held.get();
  expectPassThrough(reply, 200, testing_support::MonitorCall("GET", "/owners").Body);
}

TEST(UserServiceStart, AServerThatCannotListenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io);
  boost::system::error_code ignored;
  taken.open(boost::asio::ip::tcp::v4(), ignored);
  taken.set_option(boost::asio::socket_base::reuse_address(true), ignored);
  taken.bind({boost::asio::ip::address_v4::any(), vorneth_config::kUserServicePort}, ignored);
  taken.listen(boost::asio::socket_base::max_listen_connections, ignored);
  EXPECT_EXIT(
      {
        cmd::Node node;
        boost::asio::io_context child_io;
        cmd::StartUserService(child_io, node.LocalChain, node.ActiveNodes);
        child_io.run_for(5s);
        std::exit(0);
      },
      testing::ExitedWithCode(1),
      "\\[  User \\] Error: listen tcp :56784: bind: Address already in use\n");
}

// ---- against a fake monitor in a network of its own ----

// A request as the fake monitor saw it.
struct Seen {
  std::string method, target, host, content_type, body;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.method << " " << seen.target << " @" << seen.host << " ["
               << seen.content_type << "] " << seen.body;
  }
};

// Answers every request on port 56780 of every address as `answer` says, or
// never when it returns false; records what it saw.
class FakeMonitor {
 public:
  using Answer = std::function<bool(const Seen&, platform::HttpResponse&)>;

  explicit FakeMonitor(boost::asio::io_context& io) {
    auto router = std::make_shared<platform::HttpRouter>();
    router->Handle(
        "/",
        [this](const platform::HttpRequest& request,
               platform::HttpResponse& response) -> boost::asio::awaitable<void> {
          Seen seen{std::string(request.Method), std::string(request.Target),
                    std::string(request.Header("Host")),
                    std::string(request.Header("Content-Type")), std::string(request.Body)};
          Answer answer;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(seen);
            answer = answer_;
          }
          if (answer(seen, response)) co_return;
          boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 24h);
          co_await never.async_wait(boost::asio::use_awaitable);
        });
    platform::StartHttpServer(io, 56780, router, [](const platform::Error&) {});
  }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  // What reached it, less the traffic of background tasks that `keep` leaves out.
  std::vector<Seen> Requests(const std::function<bool(const Seen&)>& keep) {
    std::lock_guard lock(mu_);
    std::vector<Seen> kept;
    for (const auto& seen : seen_) {
      if (keep(seen)) kept.push_back(seen);
    }
    return kept;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  Answer answer_;
};

// Status 418 with header fields that must not pass, naming the request.
bool teapot(const Seen& seen, platform::HttpResponse& response) {
  response.Status = 418;
  response.SetHeader("Content-Type", "text/html");
  response.SetHeader("X-Extra", "1");
  response.SetHeader("Cache-Control", "no-store");
  response.Body = "answer to " + seen.method + " " + seen.target;
  return true;
}

// The submissions that the user service of the private world lets wait at once.
constexpr size_t kPrivateSubmissions = 4;

// A user service and a fake monitor in a network of their own, started once.
struct PrivateWorld {
  testing_support::PrivateNetwork network;
  boost::asio::io_context io;
  cmd::Node node;  // the user service's chain and active peers
  FakeMonitor* fake = nullptr;
  platform::PeerBudget budget{vorneth_config::kPeerLimits};  // what its calls cost

  HttpReply Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto inside = network.Enter();
    HttpTestConnection connection(vorneth_config::kUserServicePort);
    return connection.Call(method, target, body);
  }
  // A submission of `tx` at a depth never reached, on a connection of its own
  // that the caller closes.
  std::unique_ptr<HttpTestConnection> OpenSubmission(const std::string& tx) {
    auto inside = network.Enter();
    auto connection = std::make_unique<HttpTestConnection>(vorneth_config::kUserServicePort);
    EXPECT_TRUE(connection->TrySend(
        fmt::format("POST /api/v1/transactions?confirmation=1000000000 HTTP/1.1\r\nHost: x\r\n"
                    "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                    tx.size(), tx)));
    return connection;
  }
  // The same on a thread of its own.
  std::future<HttpReply> CallLater(std::string method, std::string target, std::string body = {}) {
    auto inside = network.Enter();
    auto connection = std::make_shared<HttpTestConnection>(vorneth_config::kUserServicePort);
    return std::async(std::launch::async, [=] { return connection->Call(method, target, body); });
  }
};

PrivateWorld* Private() {
  static PrivateWorld* world = [] {
    auto* made = new PrivateWorld;
    if (!made->network.Ok()) return made;
    auto inside = made->network.Enter();
    static auto work = boost::asio::make_work_guard(made->io);
    for (int i = 0; i < 2; ++i) std::thread([made] { made->io.run(); }).detach();
    made->fake = new FakeMonitor(made->io);
    made->fake->SetAnswer(teapot);
    cmd::StartUserService(made->io, made->node.LocalChain, made->node.ActiveNodes, nullptr, nullptr,
                          kPrivateSubmissions, &made->budget);
    testing_support::WaitForListener(56780);
    testing_support::WaitForListener(vorneth_config::kUserServicePort);
    return made;
  }();
  return world;
}

class UserServiceForwardingTest : public testing::Test {
 protected:
  void SetUp() override {
    world_ = Private();
    if (!world_->network.Ok()) GTEST_SKIP() << "no network namespace: " << world_->network.Error();
    world_->node.ActiveNodes.Publish({});
    world_->fake->SetAnswer(teapot);
    world_->fake->Clear();
  }
  void TearDown() override {
    if (world_->fake) world_->fake->SetAnswer(teapot);
  }
  PrivateWorld* world_ = nullptr;
};

// The requests of a user's call, without those of submissions and sync checks.
bool madeForTheCall(const Seen& seen) {
  return seen.target != "/transactions" && seen.target != "/head" &&
         !seen.target.starts_with("/blocks/") && !seen.target.starts_with("/owners/4000");
}

TEST_F(UserServiceForwardingTest, ForwardsExactlyAndPassesAnswersThrough) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::vector<Seen> forwarded;
    int status;
    std::string reply_body;
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"GET",
       "/api/v1/peers",
       "",
       {{"GET", "/peers", "localhost:56780", "", ""}},
       418,
       "answer to GET /peers"},
      {"GET",
       "/api/v1/owners",
       "",
       {{"GET", "/owners", "localhost:56780", "", ""}},
       418,
       "answer to GET /owners"},
      {"GET",
       "/api/v1/transactions?owner=7%2F..%3Fx%3D1+%25",
       "",
       {{"GET", "/owners/7%2F..%3Fx%3D1%20%25/transactions", "localhost:56780", "", ""}},
       418,
       "answer to GET /owners/7%2F..%3Fx%3D1%20%25/transactions"},
      // A peer's error status counts as its consent.
      {"POST",
       "/api/v1/peers",
       "\"127.0.0.2\"",
       {{"POST", "/peers", "127.0.0.2:56780", json, R"(["127.0.0.1"])"},
        {"POST", "/peers", "localhost:56780", json, R"(["127.0.0.2"])"}},
       201,
       ""},
      {"POST",
       "/api/v1/peers",
       "\"::1\"",
       {{"POST", "/peers", "[::1]:56780", json, R"(["::1"])"},
        {"POST", "/peers", "localhost:56780", json, R"(["::1"])"}},
       201,
       ""},
      {"DELETE",
       "/api/v1/peers/127.0.0.2/extra",
       "",
       {{"DELETE", "/peers/127.0.0.1", "127.0.0.2:56780", "", ""},
        {"DELETE", "/peers/127.0.0.2", "localhost:56780", "", ""}},
       204,
       ""},
      {"DELETE",
       "/api/v1/peers/::1",
       "",
       {{"DELETE", "/peers/%3A%3A1", "[::1]:56780", "", ""},
        {"DELETE", "/peers/%3A%3A1", "localhost:56780", "", ""}},
       204,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    world_->fake->Clear();
    auto reply = world_->Call(c.method, c.target, c.body);
    EXPECT_EQ(world_->fake->Requests(madeForTheCall), c.forwarded);
    if (c.status == 418) {
      expectPassThrough(reply, c.status, c.reply_body);
    } else {
      EXPECT_EQ(reply.Status, c.status);
      EXPECT_EQ(reply.Body, "");
    }
  }
}

TEST_F(UserServiceForwardingTest, BroadcasterPostsToEveryPeerInTurnUntilTheAnswer) {
  // Owner 4000000001 has nonce 2 four blocks deep with "d", as this fake says.
  world_->fake->SetAnswer([](const Seen& seen, platform::HttpResponse& response) {
    if (seen.target != "/owners/4000000001/transactions") return teapot(seen, response);
    response.Body =
        R"([{"Tx":{"OwnerID":4000000001,"Nonce":1,"Data":"old"},"ConfirmationScore":9},)"
        R"({"Tx":{"OwnerID":4000000001,"Nonce":2,"Data":"d"},"ConfirmationScore":4}])";
    return true;
  });
  const std::string body = R"({ "OwnerID": 4000000001, "nonce": 2, "Data": "d" } )";
  EXPECT_EQ(world_->Call("POST", "/api/v1/transactions?confirmation=4", body).Status, 201);
  ExpectErrorAnswer(world_->Call("POST", "/api/v1/transactions?confirmation=1",
                                 R"({"OwnerID":4000000001,"Nonce":2,"Data":"e"})"),
                    409, "Tx 已经存在");

  // Not in the chain: posted to each peer in list order for three seconds,
  // byte for byte, and no longer once answered.
  world_->node.ActiveNodes.Publish({"127.0.0.2", "127.0.0.3"});
  world_->fake->Clear();
  const std::string unseen = R"({"OwnerID":4000000001,"Nonce":3,"Data":"d"})";
  ExpectErrorAnswer(world_->Call("POST", "/api/v1/transactions?confirmation=0", unseen), 503,
                    "超时");
  auto posts = [&] {
    return world_->fake->Requests(
        [&](const Seen& seen) { return seen.target == "/transactions" && seen.body == unseen; });
  };
  std::this_thread::sleep_for(1500ms);
  auto posted = posts();
  ASSERT_GE(posted.size(), 4u);
  for (size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posted[i],
              (Seen{"POST", "/transactions", i % 2 == 0 ? "127.0.0.2:56780" : "127.0.0.3:56780",
                    "application/json", unseen}));
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(posts().size(), posted.size());
}

// A quorum submission hands its transaction to this node's own miner too: each
// pass posts to this node's monitor first, then to every peer in list order.
TEST_F(UserServiceForwardingTest, AQuorumSubmissionPostsToThisNodesPoolAsWellAsThePeers) {
  world_->node.ActiveNodes.Publish({"127.0.0.2", "127.0.0.3"});
  const std::string unseen = R"({"OwnerID":4000000002,"Nonce":0,"Data":"q"})";
  ExpectErrorAnswer(
      world_->Call("POST", "/api/v1/transactions?confirmation=0&quorum=majority", unseen), 503,
      "超时");
  auto posted = world_->fake->Requests(
      [&](const Seen& seen) { return seen.target == "/transactions" && seen.body == unseen; });
  ASSERT_GE(posted.size(), 6u);
  const char* const order[] = {"localhost:56780", "127.0.0.2:56780", "127.0.0.3:56780"};
  for (size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posted[i].host, order[i % 3]);
  }
}

// A peer with nothing left of its budget is not called: it counts as a peer
// that does not answer, for a join as for a broadcast, while the others are
// called as ever.
TEST_F(UserServiceForwardingTest, APeerWithNothingLeftOfItsBudgetIsNotCalled) {
  auto held =
      world_->budget.Take(platform::PeerCost::Calls, "127.0.0.2", vorneth_config::kCallsPerPeer);
  ASSERT_TRUE(held);
  auto calledAt = [&](const std::string& host) {
    return world_->fake->Requests([&](const Seen& seen) { return seen.host == host; }).size();
  };
  ExpectErrorAnswer(world_->Call("POST", "/api/v1/peers", "\"127.0.0.2\""), 502, "添加 Peer 失败");
  world_->node.ActiveNodes.Publish({"127.0.0.2", "127.0.0.3"});
  const std::string unseen = R"({"OwnerID":4000000002,"Nonce":1,"Data":"b"})";
  ExpectErrorAnswer(world_->Call("POST", "/api/v1/transactions?confirmation=0", unseen), 503,
                    "超时");
  EXPECT_EQ(calledAt("127.0.0.2:56780"), 0u);
  EXPECT_GE(calledAt("127.0.0.3:56780"), 1u);
  held->Release();
  EXPECT_EQ(world_->Call("POST", "/api/v1/peers", "\"127.0.0.2\"").Status, 201);
  EXPECT_GE(calledAt("127.0.0.2:56780"), 1u);
  world_->node.ActiveNodes.Publish({});
  EXPECT_EQ(world_->budget.InUse(platform::PeerCost::Calls), 0u);
}

TEST_F(UserServiceForwardingTest, AMonitorThatNeverAnswersHoldsNoRequestPastItsLimit) {
  world_->fake->SetAnswer([](const Seen&, platform::HttpResponse&) { return false; });
  // The sync check asks the silent peer too; its one-second window still ends.
  world_->node.ActiveNodes.Publish({"127.0.0.2"});
  testing::internal::CaptureStderr();
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/peers", "", 502, "获取 peers 列表失败"},
      {"GET", "/api/v1/owners", "", 502, "获取 owners 列表失败"},
      {"GET", "/api/v1/transactions?owner=1", "", 502, "获取 owner 的数据列表失败"},
      {"POST", "/api/v1/peers", "\"127.0.0.2\"", 502, "添加 Peer 失败"},
      {"DELETE", "/api/v1/peers/127.0.0.2", "", 204, ""},
      {"POST", "/api/v1/transactions?confirmation=0", R"({"OwnerID":4000000002})", 503, "超时"},
  };
  std::vector<std::future<HttpReply>> replies;
  for (const auto& c : cases) replies.push_back(world_->CallLater(c.method, c.target, c.body));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.target);
    // Far beyond every limit: only a request that hangs takes this long.
    ASSERT_EQ(replies[i].wait_for(30s), std::future_status::ready);
    auto reply = replies[i].get();
    if (c.status == 204) {
      EXPECT_EQ(reply.Status, 204);
    } else {
      ExpectErrorAnswer(reply, c.status, c.message);
    }
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[  User ] 让 [Peer](127.0.0.2) 删除 [本节点](127.0.0.1) 失败: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[  User ] 向 [Peer]"), std::string::npos) << log;
}

TEST_F(UserServiceForwardingTest, ASubmissionStopsOnceItsClientLeaves) {
  world_->node.ActiveNodes.Publish({"127.0.0.2"});
  const std::string tx = R"({"OwnerID":4000000003,"Nonce":0,"Data":"left"})";
  // Its posts to the peer and its polls of the monitor.
  auto made = [&] {
    return world_->fake
        ->Requests([&](const Seen& seen) {
          return (seen.target == "/transactions" && seen.body == tx) ||
                 seen.target == "/owners/4000000003/transactions";
        })
        .size();
  };
  auto submission = world_->OpenSubmission(tx);
  for (int i = 0; i < 300 && made() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(made(), 4u);
  submission->Close();
  std::this_thread::sleep_for(1s);
  const size_t after_a_second = made();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(made(), after_a_second);
}

TEST_F(UserServiceForwardingTest, SubmissionsBeyondTheBoundAreRefusedAtOnceAndHoldNoReadsBack) {
  std::vector<std::unique_ptr<HttpTestConnection>> waiting;
  for (size_t i = 0; i < kPrivateSubmissions; ++i) {
    waiting.push_back(world_->OpenSubmission(
        fmt::format(R"({{"OwnerID":{},"Nonce":0,"Data":"w"}})", 4000000010 + i)));
  }
  std::this_thread::sleep_for(300ms);
  const std::string one_more = R"({"OwnerID":4000000020,"Nonce":0,"Data":"x"})";
  auto asked = std::chrono::steady_clock::now();
  ExpectErrorAnswer(world_->Call("POST", "/api/v1/transactions?confirmation=1", one_more), 503,
                    "等待确认的交易提交过多");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // Reads go on while they wait, through the sync checks of more than one
  // check period.
  auto until = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < until) {
    auto reply = world_->CallLater("GET", "/api/v1/owners");
    ASSERT_EQ(reply.wait_for(2500ms), std::future_status::ready);
    EXPECT_EQ(reply.get().Status, 418);
    std::this_thread::sleep_for(200ms);
  }

  // A client that leaves gives its place back: a submission due at once is
  // taken again, and answered at its time limit.
  waiting.pop_back();
  HttpReply reply;
  for (int attempt = 0; attempt < 20; ++attempt) {
    reply = world_->Call("POST", "/api/v1/transactions?confirmation=-1", one_more);
    if (reply.Body != "等待确认的交易提交过多\n") break;
    std::this_thread::sleep_for(100ms);
  }
  ExpectErrorAnswer(reply, 503, "超时");
}

}  // namespace
