// A small HTTP/1.1 client for the node's own APIs: redirects to the same server
// followed, bodies read whole. HttpClient keeps a few idle keep-alive
// connections per host for the next call; HttpCall makes one call on a fresh
// connection. Every call states its time limit, and an answer is read only up
// to fixed bounds, so a peer that answers slowly, endlessly or with a made-up
// length costs a bounded wait and bounded memory. Calls are coroutines on the caller's executor; any
// number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http-answer.hpp"
#include "platform/result.hpp"

namespace platform {

// An HTTP client with a pool of idle connections per host (host and port).
// Safe for concurrent calls from any number of coroutines without outside
// locking, as long as they all run on one io_context: pooled connections belong
// to the executor that opened them. Not copyable.
class HttpClient {
 public:
  // Keeps at most `idle_per_host` idle connections per host; 0 closes every
  // connection after its answer.
  explicit HttpClient(size_t idle_per_host);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `method` to `url` ("http://host:port/path?query"; a host that is an
  // IPv6 literal in brackets) with `body` (sent with Content-Length when not
  // empty, or for POST) and `headers`, and returns the whole answer, whatever
  // its status. A 301, 302 or 303 answer that points to the same host and port
  // as `url` is followed with GET and no body, a 307 or 308 with the same
  // request, at most 10 times; a redirect to another host or port is returned
  // as the answer. Fails when the URL cannot
  // be used, the host cannot be resolved or reached, no complete answer arrives,
  // the answer passes the bounds above (all unavailable errors), or the whole
  // call, redirects included, takes longer than `limit` (kNoHttpLimit: no time
  // limit). `max_body` bounds the answer's body below kMaxHttpAnswerBodyBytes
  // for a call whose honest answer is small. A request that fails on a reused
  // connection before any answer arrived (the server closed it meanwhile) is
  // sent once more on a new one.
  boost::asio::awaitable<Result<HttpClientResponse>> Call(
      std::string method, std::string url, std::string body, HttpHeaders headers,
      std::chrono::milliseconds limit, size_t max_body = kMaxHttpAnswerBodyBytes);

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// `text` percent-encoded for use as one segment of a URL path: every byte but
// ASCII letters, digits and "-._~" is escaped, so the text cannot add segments,
// a query or a fragment.
std::string EscapePathSegment(std::string_view text);

// One call of HttpClient::Call, with the time limit `limit`, on a fresh
// connection that is closed after the answer.
boost::asio::awaitable<Result<HttpClientResponse>> HttpCall(std::string method, std::string url,
                                                            std::chrono::milliseconds limit,
                                                            std::string body = {},
                                                            HttpHeaders headers = {});

}  // namespace platform
