// An HTTP/1.1 server: one accept loop that serves each connection on a
// coroutine of its own, with keep-alive and no idle time-out, handing every
// request to a router; plus the answer forms that all handlers share (error,
// not-found, JSON and empty answers). What a client can hold is bounded: a
// header must be complete soon after its first byte, and beyond a number of
// connections the one idle longest is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace boost::asio {
class io_context;
}

namespace platform {

// Request bodies up to this size are read; a larger one is answered 413 and no
// handler sees the request.
inline constexpr size_t kMaxHttpBodyBytes = size_t{64} << 20;

// One request as a handler sees it. The views stay valid while the handler runs.
struct HttpRequest {
  std::string_view Method;  // exactly as sent, compared case-sensitively
  std::string_view Target;  // the request target as sent: path and query
  std::string Path;         // the target's path, percent-decoded
  std::string_view Query;   // the text after "?", undecoded; empty when none
  std::string_view Body;
  // The request's header fields in arrival order, names as sent.
  std::vector<std::pair<std::string_view, std::string_view>> Headers;

  // The value of the first header field named `name` (case-insensitive), or
  // empty.
  std::string_view Header(std::string_view name) const;
};

// The answer a handler builds. The server adds Date, Content-Length and the
// connection handling; handlers set status, header fields and body.
struct HttpResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // Sets the header field `name`, replacing one of the same name.
  void SetHeader(std::string_view name, std::string_view value);
  // Removes every header field named `name`.
  void RemoveHeader(std::string_view name);
  // Back to an empty 200 answer, keeping the memory for the next request.
  void Clear();
};

// A request handler. It runs on the connection's coroutine and may wait for
// other work; requests of other connections go on meanwhile.
using HttpHandler = std::function<boost::asio::awaitable<void>(const HttpRequest&, HttpResponse&)>;

// Routes request paths to handlers. An exact pattern matches only its own path;
// a pattern ending in "/" matches its own path and every path below it, unless
// an exact pattern matches; the longest such pattern wins. Filled before the
// server starts, then only read, so it can be shared by all connections.
class HttpRouter {
 public:
  // Registers `handler` for `pattern`, replacing an earlier one.
  void Handle(std::string pattern, HttpHandler handler);

  // The handler for `path`, or null when no pattern matches.
  const HttpHandler* Find(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, HttpHandler>> exact_;
  std::vector<std::pair<std::string, HttpHandler>> subtrees_;  // longest first
};

// What one server lets its clients hold.
struct HttpServerLimits {
  // A request whose header is still incomplete this long after its first byte
  // arrived is dropped with its connection. The wait for that first byte (an
  // idle keep-alive connection) has no limit.
  std::chrono::milliseconds header_deadline = std::chrono::seconds(30);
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

// The error answer: status `status`, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and `message` followed by a line feed.
void ErrorAnswer(HttpResponse& response, std::string_view message, int status);

// The error answer "404 page not found" with status 404.
void NotFoundAnswer(HttpResponse& response);

// Makes `response` the JSON answer with the value that the handler wrote into
// its Body: status 200, Content-Type "application/json", and a line feed after
// the value.
void JsonAnswer(HttpResponse& response);

// `status` alone with an empty body.
void EmptyAnswer(HttpResponse& response, int status);

// Passes another server's JSON answer on: Content-Type "application/json", its
// status and its body unchanged; none of its other header fields.
void RelayAnswer(HttpResponse& response, int status, std::string body);

// Splits `path` at every "/": "/a/b" gives "", "a", "b".
std::vector<std::string_view> SplitPath(std::string_view path);

// The percent-decoded text of `text`; fails on a malformed escape. With
// `plus_is_space` (query strings) "+" stands for a blank.
Result<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// The first value of the query parameter `name` in `query`, percent-decoded;
// empty when the parameter is absent.
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace platform
