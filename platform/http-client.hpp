// A small HTTP/1.1 client for the node's own APIs: one request per connection,
// no time limit, redirects followed. Calls are coroutines on the caller's
// executor; any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform {

struct HttpClientResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// Sends `method` to `url` ("http://host:port/path?query"; a host that is an
// IPv6 literal in brackets) with `body` (sent with Content-Length when not
// empty, or for POST) and `headers`, and returns the whole answer, whatever its
// status. A 301, 302 or 303 answer is followed with GET and no body, a 307 or
// 308 with the same request, at most 10 times. Fails when the URL cannot be
// used, the host cannot be resolved or reached, or no complete answer arrives.
// The connection is closed after the answer.
boost::asio::awaitable<Result<HttpClientResponse>> HttpCall(
    std::string method, std::string url, std::string body = {},
    std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace platform
