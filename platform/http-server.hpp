// An HTTP/1.1 server: one accept loop that serves each connection on a
// coroutine of its own, with keep-alive and no idle time-out, handing every
// request to a router. What a client can hold is bounded: a header must be
// complete soon after its first byte, and beyond a number of connections the
// one idle longest is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/http-router.hpp"
#include "platform/result.hpp"

namespace boost::asio {
class io_context;
}

namespace platform {

// Request bodies up to this size are read; a larger one is answered 413 and no
// handler sees the request.
inline constexpr size_t kMaxHttpBodyBytes = size_t{64} << 20;

// What one server lets its clients hold.
struct HttpServerLimits {
  // A request whose header is still incomplete this long after its first byte
  // arrived is dropped with its connection. The wait for that first byte (an
  // idle keep-alive connection) has no limit.
  std::chrono::milliseconds header_deadline = std::chrono::seconds(30);
  // A request whose body is still incomplete this long after its header is
  // dropped with its connection: a 64 MiB body needs a client that sends 2 MiB
  // a second.
  std::chrono::milliseconds body_deadline = std::chrono::seconds(30);
  // At most this many open connections; a new one beyond closes the connection
  // that is idle longest (no request taken and no answer written for the
  // longest time) instead of being refused. The server takes at most a quarter
  // of the process's open-file limit, so that a crowd of clients cannot starve
  // the rest of the node of descriptors.
  size_t max_connections = 10'000;
};

// Starts serving HTTP/1.1 on TCP `port` of all local addresses (IPv6 and IPv4
// where the system has both), with `router` as the only handler; returns at
// once. Each connection runs on its own coroutine on `io`. When the server
// cannot listen, or accepting fails for good, `on_failure` is called with the
// error (on an `io` thread) and the server ends; connections already open stay.
// A handler that throws gets the answer 500 with the exception's text, and its
// connection is closed after it.
void StartHttpServer(boost::asio::io_context& io, uint16_t port,
                     std::shared_ptr<const HttpRouter> router,
                     std::function<void(const Error&)> on_failure, HttpServerLimits limits = {});

}  // namespace platform
