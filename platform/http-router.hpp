// What request handlers see and build: the request, the answer with the forms
// that all handlers share (error, not-found, JSON, empty and relayed answers),
// and the router that maps a request path to its handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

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

  // Completes once the client is gone: it closed its connection (or shut its
  // sending side), or the connection failed. A handler that waits long awaits
  // this together with its other waits (`co_await (a || request.ClientGone())`)
  // and gives up when it comes first. While it is awaited the server reads the
  // connection; bytes that arrive meanwhile (a pipelined request) are kept for
  // after the answer, and once a request's worth of them waits the client's
  // departure can no longer be seen and this waits until it is cancelled.
  // Cancellable; never completes for a request that no server delivered.
  boost::asio::awaitable<void> ClientGone() const;
  // How ClientGone watches the connection; set by the server.
  std::function<boost::asio::awaitable<void>()> WatchClient;
};

// The answer a handler builds. The server adds Date, Content-Length and the
// connection handling; handlers set status, header fields and body.
struct HttpResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // When set, the body sent instead of `Body`: an answer kept for many requests
  // goes out from the one copy, without being copied per request.
  std::shared_ptr<const std::string> SharedBody;

  // The body that is sent.
  std::string_view Content() const { return SharedBody ? *SharedBody : Body; }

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
  const HttpHandler* Find(std::string_view path) const { return Match(path).handler; }

  struct Matched {
    const HttpHandler* handler = nullptr;  // null when no pattern matches
    size_t route = 0;                      // the pattern's place in Patterns()
  };
  Matched Match(std::string_view path) const;
  // Every pattern, in the order of their first registration.
  const std::vector<std::string>& Patterns() const { return patterns_; }

  // Sets a header field that every answer of a server with this router
  // carries, replacing what a handler set under that name: the handlers'
  // answers, and those the server gives itself (not found, unreadable
  // requests, a handler that failed).
  void SetAnswerHeader(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& AnswerHeaders() const {
    return answer_headers_;
  }

 private:
  struct Entry {
    std::string pattern;
    HttpHandler handler;
    size_t route;
  };
  std::vector<Entry> exact_;
  std::vector<Entry> subtrees_;  // longest first
  std::vector<std::string> patterns_;
  std::vector<std::pair<std::string, std::string>> answer_headers_;
};

// The error answer: status `status`, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and `message` followed by a line feed.
void ErrorAnswer(HttpResponse& response, std::string_view message, int status);

// The error answer "404 page not found" with status 404.
void NotFoundAnswer(HttpResponse& response);

// Makes `response` the JSON answer with the value that the handler wrote into
// its Body: status 200, Content-Type "application/json", and a line feed after
// the value.
void JsonAnswer(HttpResponse& response);

// Makes `response` the JSON answer `body`, a complete body as JsonAnswer makes
// it (line feed included), sent from the shared copy.
void SharedJsonAnswer(HttpResponse& response, std::shared_ptr<const std::string> body);

// `status` alone with an empty body.
void EmptyAnswer(HttpResponse& response, int status);

// Passes another server's JSON answer on: Content-Type "application/json", its
// status and its body unchanged; none of its other header fields.
void RelayAnswer(HttpResponse& response, int status, std::string body);

// A handler that serves GET with `answer`, which does not wait, and answers
// every other method with 405 "只支持 GET".
HttpHandler GetOnly(std::function<void(const HttpRequest&, HttpResponse&)> answer);

}  // namespace platform
