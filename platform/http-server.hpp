// An HTTP/1.1 server: one accept loop that serves each connection on a
// coroutine of its own, with keep-alive and no idle time-out, handing every
// request to a router. What a client can hold is bounded: a header must be
// complete soon after its first byte, and beyond a number of connections the
// one idle longest is closed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http-router.hpp"
#include "platform/metrics.hpp"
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

// What one server counts, by route pattern: the requests handed to a handler or
// answered 404, by status class (1xx to 5xx), and their time from the complete
// request to the answer's last byte handed to the system. The server binds it
// to its router's patterns before it serves; any thread may read it at any
// time, and it outlives the server.
class HttpServerStats {
 public:
  struct Route {
    explicit Route(std::string pattern) : pattern(std::move(pattern)) {}
    std::string pattern;  // empty for paths that match no pattern
    std::array<Counter, 5> by_class;
    Histogram latency{kLatencyBounds};
  };

  // Makes one Route per pattern, and one for the paths that match none. Once.
  void Bind(const std::vector<std::string>& patterns);
  // Counts a request of `route` (a place in the patterns, or their count for
  // no match) answered with `status` after `seconds`.
  void Record(size_t route, int status, double seconds);
  // Calls `visit` on each Route; none before Bind.
  template <class Visit>
  void ForEach(Visit visit) const {
    if (!bound_.load(std::memory_order_acquire)) return;
    for (const Route& route : routes_) visit(route);
  }

 private:
  std::deque<Route> routes_;
  std::atomic<bool> bound_{false};
};

// Starts serving HTTP/1.1 on TCP `port` of all local addresses (IPv6 and IPv4
// where the system has both), with `router` as the only handler; returns at
// once. Each connection runs on its own coroutine on `io`. When the server
// cannot listen, or accepting fails for good, `on_failure` is called with the
// error (on an `io` thread) and the server ends; connections already open stay.
// A handler that throws gets the answer 500 with the exception's text, and its
// connection is closed after it. `stats`, when given, counts the requests; it
// must outlive the server.
void StartHttpServer(boost::asio::io_context& io, uint16_t port,
                     std::shared_ptr<const HttpRouter> router,
                     std::function<void(const Error&)> on_failure, HttpServerLimits limits = {},
                     HttpServerStats* stats = nullptr);

}  // namespace platform
