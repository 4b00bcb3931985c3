// The monitor API of a test process: started once per process on port 56780
// (a fixed port, so one server for all tests), on the event loop of a node
// context of its own with two threads; plus a small blocking HTTP client for
// loopback.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "blockchain/chain.hpp"
#include "blockchain/tx-pool.hpp"
#include "cmd/node.hpp"
#include "monitor/start.hpp"
#include "vorneth_config/endpoints.hpp"

namespace testing_support {

// What the monitor of the test process serves: the chain, pool, stores, peer
// lists and membership of its node context.
struct MonitorUnderTest {
  cmd::Node node;
  blockchain::Chain& chain = node.LocalChain;
  blockchain::TxPool& pool = node.LocalTxPool;
};

// Returns once TCP `port` of 127.0.0.1 accepts connections, or after 5 s.
inline void WaitForListener(uint16_t port) {
  boost::asio::io_context probe_io;
  for (int attempt = 0; attempt < 500; ++attempt) {
    boost::asio::ip::tcp::socket probe(probe_io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The monitor of this process, started on first use; returns once it accepts
// connections.
inline MonitorUnderTest& Monitor() {
  static MonitorUnderTest* monitor = [] {
    auto* served = new MonitorUnderTest;  // for the process: the server never stops
    cmd::Node& node = served->node;
    monitor::Start(node.Io, {node.LocalChain, node.BlockCacheDetached, node.LocalTxPool,
                             node.ActiveNodes, node.AdministratorSpecifiedNodes, node.Members});
    node.RunIoThreads(2);
    WaitForListener(vorneth_config::kMonitorPort);
    return served;
  }();
  return *monitor;
}

struct HttpReply {
  int Status = 0;
  boost::beast::http::fields Headers;
  std::string Body;

  bool Has(std::string_view name) const { return Headers.find(name) != Headers.end(); }
  std::string Header(std::string_view name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : std::string(it->value());
  }
};

// A blocking client connection to an HTTP server on loopback, kept open across
// requests.
class HttpTestConnection {
 public:
  explicit HttpTestConnection(uint16_t port, const char* ip = "127.0.0.1") : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address(ip), port});
  }

  // Sends one request with Host and, when there is a body or the method is
  // POST, Content-Length; returns the answer.
  HttpReply Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    request.body() = std::string(body);
    request.prepare_payload();
    http::write(socket_, request);
    return Read(method == "HEAD");
  }

  // Whether a server accepts connections on 127.0.0.1:`port`.
  static bool CanConnect(uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }

  // Sends raw bytes.
  void Send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // Sends raw bytes; false when the connection no longer takes them.
  bool TrySend(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // Shuts the sending side down: the server reads the end of the stream.
  void ShutdownSend() { socket_.shutdown(boost::asio::socket_base::shutdown_send); }

  // Closes the connection.
  void Close() { socket_.close(); }

  // Reads one answer.
  HttpReply Read(bool head_request = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    http::read(socket_, buffer_, parser);
    HttpReply reply;
    reply.Status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) reply.Headers.insert(field.name_string(), field.value());
    reply.Body = parser.get().body();
    return reply;
  }

  // Whether the server closes the connection within 10 seconds.
  bool ClosedByServer() {
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, 10'000) <= 0) return false;
    boost::system::error_code ec;
    char byte;
    size_t n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return n == 0 && ec;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A client connection to the monitor on 127.0.0.1, kept open across requests.
class MonitorConnection : public HttpTestConnection {
 public:
  MonitorConnection() : HttpTestConnection((Monitor(), vorneth_config::kMonitorPort)) {}
};

// One request on a fresh connection.
inline HttpReply MonitorCall(std::string_view method, std::string_view target,
                             std::string_view body = {}) {
  MonitorConnection connection;
  return connection.Call(method, target, body);
}

// GETs `target` until it answers 200 (or about a second has passed), for blocks
// that a task stores after the answer to their POST.
inline HttpReply AwaitFound(std::string_view target) {
  HttpReply reply;
  for (int attempt = 0; attempt < 200; ++attempt) {
    reply = MonitorCall("GET", target);
    if (reply.Status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return reply;
}

// Checks the error answer of the node's HTTP APIs: the status, the two header
// fields and the message followed by one line feed.
inline void ExpectErrorAnswer(const HttpReply& reply, int status, std::string_view message) {
  EXPECT_EQ(reply.Status, status);
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.Body, std::string(message) + "\n");
}

}  // namespace testing_support
