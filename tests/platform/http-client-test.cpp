#include "platform/http-client.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/peers.hpp"
#include "tests/monitor/monitor-server.hpp"

namespace {

using platform::HttpCall;
using platform::HttpClientResponse;
using platform::Result;

Result<HttpClientResponse> call(std::string method, std::string url, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io;
  std::optional<Result<HttpClientResponse>> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result.emplace(co_await HttpCall(std::move(method), std::move(url), limit, std::move(body),
                                         std::move(headers)));
      },
      boost::asio::detached);
  io.run();
  return std::move(*result);
}

std::string head() { return std::to_string(testing_support::Monitor().chain.HeadUUID()) + "\n"; }

TEST(HttpClient, GetPostAndDeleteReachTheMonitor) {
  testing_support::Monitor();
  for (std::string authority : {"127.0.0.1:56780", "localhost:56780", "[::1]:56780"}) {
    SCOPED_TRACE(authority);
    auto got = call("GET", "http://" + authority + "/head");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Status, 200);
    EXPECT_EQ(got->Body, head());
  }

  auto posted = call("POST", "http://127.0.0.1:56780/peers", R"(["10.68.0.1"])",
                     {{"Content-Type", "application/json"}});
  ASSERT_TRUE(posted.ok());
  EXPECT_EQ(posted->Status, 201);
  EXPECT_EQ(testing_support::Monitor().node.AdministratorSpecifiedNodes.List(),
            std::vector<std::string>{"10.68.0.1"});

  auto deleted = call("DELETE", "http://127.0.0.1:56780/peers/10.68.0.1");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted->Status, 204);
  EXPECT_TRUE(testing_support::Monitor().node.AdministratorSpecifiedNodes.List().empty());

  // An error status is an answer like any other.
  auto refused = call("GET", "http://127.0.0.1:56780/blocks");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->Status, 405);
  EXPECT_EQ(refused->Body, "只支持 POST\n");
}

TEST(HttpClient, FailsWhenNoAnswerCanArrive) {
  for (std::string url : {"http://127.0.0.1:1/head", "http://no-such-host.invalid:56780/head",
                          "https://127.0.0.1:56780/head", "http:///head", "http://[::1/head"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(call("GET", url).ok());
  }
}

using tcp = boost::asio::ip::tcp;

// A server on an ephemeral loopback port that takes one connection after the
// other on a thread of its own and hands each to `serve`, until that returns
// false or the server goes.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<bool(tcp::socket&)> serve)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || !serve(socket)) return;
      }
    });
  }
  ~LoopbackServer() {
    // Wakes the blocked accept, which then fails and ends the thread.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Reads one request from `socket`; nothing when the client went away.
std::optional<boost::beast::http::request<boost::beast::http::string_body>> readRequest(
    tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::system::error_code ec;
  boost::beast::http::read(socket, buffer, request, ec);
  if (ec) return std::nullopt;
  return request;
}

// Answers every request with a redirect to `location` and records the methods
// it saw.
class Redirector {
 public:
  Redirector(int status, std::string location)
      : server_([this, status, location](tcp::socket& socket) {
          namespace http = boost::beast::http;
          boost::beast::flat_buffer buffer;
          auto request = readRequest(socket, buffer);
          if (!request) return false;
          methods_.push_back(std::string(request->method_string()) + " " + request->body());
          http::response<http::string_body> response{static_cast<http::status>(status), 11};
          response.set(http::field::location, location);
          response.prepare_payload();
          boost::system::error_code ec;
          http::write(socket, response, ec);
          return true;
        }) {}

  std::string Url(std::string_view path) const { return server_.Url(path); }
  const std::vector<std::string>& Methods() const { return methods_; }

 private:
  std::vector<std::string> methods_;
  LoopbackServer server_;  // goes first, before what it records
};

TEST(HttpClient, FollowsRedirectsOnlyToTheSameServer) {
  testing_support::Monitor();
  struct Case {
    int status;
    std::string location;
    int final_status;  // of the answer the call returns
  };
  // The monitor is another port than the redirecting server's: a server must
  // not send this node's requests, and their bodies, to another host or port,
  // this node's own services among them.
  const std::vector<Case> cases = {
      {302, "http://127.0.0.1:56780/transactions", 302},
      {307, "http://127.0.0.1:56780/transactions", 307},
      {308, "http://localhost:56780/transactions", 308},
      {307, "http://127.0.0.9/transactions", 307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Redirector redirector(c.status, c.location);
    auto answer = call("POST", redirector.Url("/start"), "null");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->Status, c.final_status);
    EXPECT_EQ(redirector.Methods(), std::vector<std::string>{"POST null"});
  }

  // On the same server: a 302 is followed with GET and no body, a 307 with the
  // same request; a loop ends with an error after ten redirects.
  for (const auto& [status, second] :
       std::vector<std::pair<int, std::string>>{{302, "GET "}, {307, "POST null"}}) {
    SCOPED_TRACE(status);
    Redirector again(status, "again");
    EXPECT_FALSE(call("POST", again.Url("/dir/start"), "null").ok());
    ASSERT_EQ(again.Methods().size(), 11u);
    EXPECT_EQ(again.Methods()[1], second);
  }
  Redirector absolute(307, "");
  EXPECT_EQ(call("GET", absolute.Url("/x")).value().Status, 307) << "no location: the answer";
}

// Answers "ok", keeping each connection alive; counts the connections. With
// `drop_second`, the second request on a connection is met by closing it
// unanswered, as a server does that timed the idle connection out just then.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(bool drop_second)
      : server_([this, drop_second](tcp::socket& socket) {
          namespace http = boost::beast::http;
          ++connections_;
          boost::beast::flat_buffer buffer;
          for (int served = 0;; ++served) {
            if (!readRequest(socket, buffer) || (drop_second && served == 1)) return true;
            http::response<http::string_body> response{http::status::ok, 11};
            response.body() = "ok";
            response.prepare_payload();
            boost::system::error_code ec;
            http::write(socket, response, ec);
          }
        }) {}

  std::string Url() const { return server_.Url("/"); }
  int Connections() const { return connections_; }

 private:
  std::atomic<int> connections_{0};
  LoopbackServer server_;
};

// The answers of `calls` calls in a row through one pooling client.
std::vector<Result<HttpClientResponse>> callsInARow(const std::string& url, int calls,
                                                    std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  std::vector<Result<HttpClientResponse>> answers;
  {
    platform::HttpClient client(4);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < calls; ++i)
            answers.push_back(co_await client.Call("GET", url, {}, {}, limit));
        },
        boost::asio::detached);
    io.run_for(std::chrono::seconds(20));
  }
  return answers;
}

TEST(HttpClient, ReusesAnIdleConnectionAndRetriesOneTheServerDropped) {
  for (bool drop_second : {false, true}) {
    SCOPED_TRACE(drop_second);
    KeepAliveServer server(drop_second);
    auto answers = callsInARow(server.Url(), 3, platform::kNoHttpLimit);
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      EXPECT_EQ(answer->Body, "ok");
    }
    // Dropped on its second request, each connection serves one call.
    EXPECT_EQ(server.Connections(), drop_second ? 3 : 1);
  }
}

TEST(HttpClient, ACallEndsWhenItsLimitPasses) {
  // Connections are taken into the backlog, and nobody ever answers them.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto answers =
      callsInARow("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", 1,
                  std::chrono::milliseconds(300));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok());
}

// Reads one request, then sends `head` and, while the client keeps reading,
// what `next` gives (until it gives nothing or `most` bytes have gone), with
// `pause` between the pieces.
bool answerEndlessly(tcp::socket& socket, const std::string& head,
                     const std::function<std::string()>& next, size_t most,
                     std::chrono::milliseconds pause) {
  boost::beast::flat_buffer buffer;
  if (!readRequest(socket, buffer)) return false;
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(head), ec);
  for (size_t sent = head.size(); !ec && sent < most;) {
    std::string piece = next();
    if (piece.empty()) break;
    sent += boost::asio::write(socket, boost::asio::buffer(piece), ec);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return true;
}

TEST(HttpClient, AnAnswerBeyondItsBoundsFailsAsNoAnswer) {
  const size_t beyond = platform::kMaxHttpAnswerBodyBytes + (size_t{4} << 20);
  const std::string block(64 * 1024, 'x');
  const auto pieces = [&] { return block; };
  const auto no_pause = std::chrono::milliseconds(0);
  struct Case {
    const char* name;
    std::string head;
    std::function<std::string()> next;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds limit;
  };
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", block.size(), block);
  const std::vector<Case> cases = {
      // A length no memory holds, claimed and never sent.
      {"huge Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n", pieces,
       no_pause, std::chrono::seconds(20)},
      {"endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       [&] { return chunk; }, no_pause, std::chrono::seconds(20)},
      {"body to the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", pieces,
       no_pause, std::chrono::seconds(20)},
      {"endless header", "HTTP/1.1 200 OK\r\n",
       [] { return std::string("X-Filler: ") + std::string(1000, 'y') + "\r\n"; }, no_pause,
       std::chrono::seconds(20)},
      // Each byte in time, the whole (two seconds) not within the call's limit.
      {"trickle", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", [] { return std::string("z"); },
       std::chrono::milliseconds(50), std::chrono::milliseconds(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t most = c.pause.count() > 0 ? c.head.size() + 40 : beyond;
    LoopbackServer server([&](tcp::socket& socket) {
      return answerEndlessly(socket, c.head, c.next, most, c.pause);
    });
    auto answer = call("GET", server.Url("/owners"), {}, {}, c.limit);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().IsUnavailable()) << answer.error().message;
  }
}

}  // namespace
