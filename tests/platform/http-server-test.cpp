// The HTTP server's own behaviour, shown on the monitor API of the test process
// (the server every node runs on port 56780).
#include "platform/http-server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/peers.hpp"
#include "platform/await.hpp"
#include "tests/monitor/monitor-server.hpp"

namespace {

using testing_support::Monitor;
using testing_support::MonitorConnection;

std::string headUuid() { return std::to_string(Monitor().chain.HeadUUID()) + "\n"; }

TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  MonitorConnection connection;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connection.Call("GET", "/head").Body, headUuid());

  connection.Send(
      "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /blocks HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]"
      "HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /head HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(connection.Read().Status, 404);
  EXPECT_EQ(connection.Read().Status, 200);
  auto head = connection.Read(/*head_request=*/true);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(headUuid().size()));
  auto last = connection.Read();
  EXPECT_EQ(last.Body, headUuid());
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(connection.ClosedByServer());
}

TEST(HttpServer, ARequestStillArrivingHoldsUpNoOtherConnection) {
  MonitorConnection slow;
  slow.Send("POST /peers HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n[\"10.66.");
  // Served while the slow request waits for the rest of its body.
  EXPECT_EQ(MonitorConnection().Call("GET", "/head").Body, headUuid());
  slow.Send("0.1\"]    ");
  EXPECT_EQ(slow.Read().Status, 201);
  Monitor().node.AdministratorSpecifiedNodes.Remove({"10.66.0.1"});
}

TEST(HttpServer, ServesManyConnectionsAtOnce) {
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<MonitorConnection>> connections;
  for (int i = 0; i < kConnections; ++i)
    connections.push_back(std::make_unique<MonitorConnection>());
  std::vector<std::future<int>> answers;
  for (auto& connection : connections) {
    answers.push_back(std::async(
        std::launch::async, [&connection] { return connection->Call("GET", "/nothing").Status; }));
  }
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 404);
}

TEST(HttpServer, BodiesUpTo64MiBAreReadAndLargerOnesRefusedBeforeAnyHandler) {
  const std::string hosts = R"(["10.67.0.1"])";
  std::string body = hosts + std::string(platform::kMaxHttpBodyBytes - hosts.size(), ' ');
  EXPECT_EQ(MonitorConnection().Call("POST", "/peers", body).Status, 201);
  EXPECT_EQ(Monitor().node.AdministratorSpecifiedNodes.List(),
            std::vector<std::string>{"10.67.0.1"});
  Monitor().node.AdministratorSpecifiedNodes.Remove({"10.67.0.1"});

  MonitorConnection connection;
  connection.Send("POST /peers HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                  std::to_string(platform::kMaxHttpBodyBytes + 1) + "\r\n\r\n" + hosts);
  auto refused = connection.Read();
  testing_support::ExpectErrorAnswer(refused, 413, "413 Request Entity Too Large");
  EXPECT_TRUE(connection.ClosedByServer());
  EXPECT_TRUE(Monitor().node.AdministratorSpecifiedNodes.List().empty());
}

TEST(HttpServer, ContinuesAnExpectingClientBeforeItSendsTheBody) {
  MonitorConnection connection;
  connection.Send(
      "POST /transactions HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
      "4\r\n\r\n");
  EXPECT_EQ(connection.Read().Status, 100);
  connection.Send("null");
  EXPECT_EQ(connection.Read().Status, 201);
}

TEST(HttpServer, RequestsThatAreNotHttpAreRefusedAndTheConnectionClosed) {
  struct Case {
    std::string request;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"GET /head HTTP/1.1\r\nBad Header\r\n\r\n", 400, "400 Bad Request"},
      {"GET /blocks/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET /head HTTP/1.1\r\nX: " + std::string(size_t{1} << 20, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    MonitorConnection connection;
    connection.Send(c.request);
    testing_support::ExpectErrorAnswer(connection.Read(), c.status, c.message);
    EXPECT_TRUE(connection.ClosedByServer());
  }
}

TEST(HttpServer, PercentEncodedPathsAreRoutedDecoded) {
  auto reply = MonitorConnection().Call("GET", "/h%65ad?ignored=1");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, headUuid());
}

using Connection = testing_support::HttpTestConnection;

// What the handler of "/wait" found when its wait ended, counted over every
// server of the test process.
std::atomic<int> waits_ended_by_client{0};
std::atomic<int> waits_ended_by_timer{0};

// A server of its own per test, on `port` of every address, with small limits
// and a router of four routes: "/ok" answers 204, "/throw" throws, "/shared"
// answers kSharedBody from one shared copy, "/wait" waits 10 s (or the
// milliseconds of its query) or until its client is gone, counts which came
// first and answers 200 with "gone" or "waited". The ports are
// below the ephemeral range, where no earlier test's client connection (still
// in TIME_WAIT) can hold them.
// Larger than a socket takes at once, so that it leaves in several writes.
const auto kSharedBody = std::make_shared<const std::string>(std::string(3 << 20, 'x') + "\n");

void StartLimitedServer(uint16_t port, platform::HttpServerLimits limits) {
  static auto* io = [] {
    auto* loop = new boost::asio::io_context;
    static auto work = boost::asio::make_work_guard(*loop);
    for (int i = 0; i < 2; ++i) std::thread([loop] { loop->run(); }).detach();
    return loop;
  }();
  auto router = std::make_shared<platform::HttpRouter>();
  router->Handle("/ok",
                 [](const platform::HttpRequest&,
                    platform::HttpResponse& response) -> boost::asio::awaitable<void> {
                   platform::EmptyAnswer(response, 204);
                   co_return;
                 });
  router->Handle(
      "/throw",
      [](const platform::HttpRequest&, platform::HttpResponse&) -> boost::asio::awaitable<void> {
        throw std::runtime_error("broken handler");
        co_return;
      });
  router->Handle("/shared",
                 [](const platform::HttpRequest&,
                    platform::HttpResponse& response) -> boost::asio::awaitable<void> {
                   platform::SharedJsonAnswer(response, kSharedBody);
                   co_return;
                 });
  router->Handle(
      "/wait",
      [](const platform::HttpRequest& request,
         platform::HttpResponse& response) -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto wait = request.Query.empty()
                        ? std::chrono::milliseconds(10'000)
                        : std::chrono::milliseconds(std::stoi(std::string(request.Query)));
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        auto first = co_await (timer.async_wait(platform::kNoThrow) || request.ClientGone());
        ++(first.index() == 1 ? waits_ended_by_client : waits_ended_by_timer);
        response.Body = first.index() == 1 ? "gone" : "waited";
      });
  platform::StartHttpServer(
      *io, port, router, [](const platform::Error&) {}, limits);
  // Listening: a connection is accepted (and, once closed, forgotten again).
  for (int attempt = 0; attempt < 3000 && !Connection::CanConnect(port); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Sends `byte` every 50 ms for up to 5 s; whether the server dropped the
// connection meanwhile.
bool droppedWhileTrickling(Connection& connection, std::string_view byte) {
  for (int i = 0; i < 100; ++i) {
    if (!connection.TrySend(byte)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(HttpServer, HeaderStillIncompleteAfterItsDeadlineIsDropped) {
  constexpr uint16_t kPort = 26791;
  StartLimitedServer(kPort, {.header_deadline = std::chrono::milliseconds(300)});
  Connection idle(kPort), stalled(kPort), trickling(kPort);
  ASSERT_TRUE(stalled.TrySend("GET /ok HTTP/1.1\r\nHo"));
  ASSERT_TRUE(trickling.TrySend("GET /ok HTTP/1.1\r\n"));
  // One byte every 50 ms keeps coming, but the header never completes in time.
  EXPECT_TRUE(droppedWhileTrickling(trickling, "X"));
  EXPECT_TRUE(stalled.ClosedByServer());
  // A connection that sent nothing yet may wait as long as it likes.
  EXPECT_EQ(idle.Call("GET", "/ok").Status, 204);
  EXPECT_EQ(idle.Call("GET", "/ok").Status, 204);
}

TEST(HttpServer, BodyStillIncompleteAfterItsDeadlineIsDropped) {
  constexpr uint16_t kPort = 26795;
  StartLimitedServer(kPort, {.body_deadline = std::chrono::milliseconds(300)});
  Connection stalled(kPort), trickling(kPort), whole(kPort);
  const std::string head = "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  ASSERT_TRUE(stalled.TrySend(head + "["));
  ASSERT_TRUE(trickling.TrySend(head));
  // One byte every 50 ms keeps coming, but the body never completes in time.
  EXPECT_TRUE(droppedWhileTrickling(trickling, "0"));
  EXPECT_TRUE(stalled.ClosedByServer());
  // A body sent after its header, in time, is read.
  ASSERT_TRUE(whole.TrySend(head));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(whole.TrySend(std::string(1000, ' ')));
  EXPECT_EQ(whole.Read().Status, 204);
}

TEST(HttpServer, BeyondTheConnectionCapTheIdlestConnectionIsClosed) {
  constexpr uint16_t kPort = 26792;
  StartLimitedServer(kPort, {.max_connections = 4});
  Connection first(kPort);
  EXPECT_EQ(first.Call("GET", "/ok").Status, 204);
  Connection second(kPort);
  EXPECT_EQ(second.Call("GET", "/ok").Status, 204);
  // The first was opened earlier but served later: the second is idle longest.
  EXPECT_EQ(first.Call("GET", "/ok").Status, 204);
  Connection third(kPort), fourth(kPort);
  EXPECT_EQ(third.Call("GET", "/ok").Status, 204);
  EXPECT_EQ(fourth.Call("GET", "/ok").Status, 204);
  // The fifth is served, not refused.
  Connection fifth(kPort);
  EXPECT_EQ(fifth.Call("GET", "/ok").Status, 204);
  EXPECT_TRUE(second.ClosedByServer());
  for (auto* open : {&first, &third, &fourth, &fifth})
    EXPECT_EQ(open->Call("GET", "/ok").Status, 204);
}

TEST(HttpServer, HandlerThatThrowsAnswers500AndTheServerGoesOn) {
  constexpr uint16_t kPort = 26793;
  StartLimitedServer(kPort, {});
  Connection connection(kPort);
  auto reply = connection.Call("GET", "/throw");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, "500 Internal Server Error: broken handler\n");
  EXPECT_TRUE(connection.ClosedByServer());
  EXPECT_EQ(Connection(kPort).Call("GET", "/ok").Status, 204);
}

TEST(HttpServer, SharedAnswersGoOutWholeAndAreNotSentAgainForTheNextRequest) {
  constexpr uint16_t kPort = 26794;
  StartLimitedServer(kPort, {});
  Connection connection(kPort);
  for (int i = 0; i < 2; ++i) {
    auto reply = connection.Call("GET", "/shared");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    EXPECT_TRUE(reply.Body == *kSharedBody) << reply.Body.size() << " bytes";
  }
  auto head = connection.Call("HEAD", "/shared");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kSharedBody->size()));
  EXPECT_TRUE(head.Body.empty());
  // The next answer on the connection is its own.
  auto next = connection.Call("GET", "/ok");
  EXPECT_EQ(next.Status, 204);
  EXPECT_TRUE(next.Body.empty());
  EXPECT_EQ(connection.Call("GET", "/nothing").Body, "404 page not found\n");
}

// Whether `counter` rises above `from` within a second.
bool risesWithinASecond(const std::atomic<int>& counter, int from) {
  for (int i = 0; i < 100 && counter <= from; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return counter > from;
}

TEST(HttpServer, AWaitingHandlerLearnsWithinASecondThatItsClientIsGone) {
  constexpr uint16_t kPort = 26796;
  StartLimitedServer(kPort, {});
  struct Case {
    std::string how;
    std::function<void(Connection&)> leave;
  };
  const std::vector<Case> cases = {
      {"closes the connection", [](Connection& c) { c.Close(); }},
      {"shuts its sending side", [](Connection& c) { c.ShutdownSend(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Connection connection(kPort);
    ASSERT_TRUE(connection.TrySend("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int before = waits_ended_by_client;
    c.leave(connection);
    EXPECT_TRUE(risesWithinASecond(waits_ended_by_client, before));
  }
  // A client that only half closed still gets its answer.
  Connection half(kPort);
  ASSERT_TRUE(half.TrySend("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  half.ShutdownSend();
  EXPECT_EQ(half.Read().Body, "gone");
}

TEST(HttpServer, PipelinedRequestsAreNoDepartureAndAreServedAfterTheWait) {
  constexpr uint16_t kPort = 26797;
  StartLimitedServer(kPort, {});
  Connection connection(kPort);
  const int gone_before = waits_ended_by_client;
  // The second request arrives while the first one's handler watches the
  // connection.
  ASSERT_TRUE(connection.TrySend("GET /wait?300 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(connection.TrySend("GET /wait?50 HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\n"));
  ASSERT_TRUE(connection.TrySend("Host: x\r\n\r\n"));
  EXPECT_EQ(connection.Read().Body, "waited");
  EXPECT_EQ(connection.Read().Body, "waited");
  EXPECT_EQ(connection.Read().Status, 204);
  EXPECT_EQ(waits_ended_by_client, gone_before);
  // The connection is kept alive, and watched again by the next wait.
  EXPECT_EQ(connection.Call("GET", "/ok").Status, 204);
  ASSERT_TRUE(connection.TrySend("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  connection.Close();
  EXPECT_TRUE(risesWithinASecond(waits_ended_by_client, gone_before));
}

}  // namespace
