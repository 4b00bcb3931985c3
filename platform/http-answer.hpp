// An answer as the HTTP client returns it, the bounds within which it reads one,
// and the reading itself over bytes in memory. Free of the client's networking
// and coroutines.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform {

struct HttpClientResponse {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A call without a time limit, for a server that the caller trusts to answer.
inline constexpr std::chrono::milliseconds kNoHttpLimit = std::chrono::milliseconds::max();

// The bounds of an answer. Its header (status line and fields) may hold at
// most kMaxHttpAnswerHeaderBytes, its body (whatever its framing: a length,
// chunks or the end of the connection) kMaxHttpAnswerBodyBytes. The body is
// stored as it arrives, never reserved ahead on the word of a Content-Length.
// The largest answer of the node's APIs, GET /owners of a chain of a million
// blocks, is under 1 MiB.
inline constexpr size_t kMaxHttpAnswerHeaderBytes = size_t{64} << 10;
inline constexpr size_t kMaxHttpAnswerBodyBytes = size_t{64} << 20;

// Reads one answer to a `method` request from `bytes` as a call reads it from
// its connection, which hands over at most `piece` bytes a read and then
// closes: the same parser and the same bounds. For tests of the reading.
Result<HttpClientResponse> ReadHttpAnswer(std::string_view method, std::string_view bytes,
                                          size_t piece,
                                          size_t max_body = kMaxHttpAnswerBodyBytes);

}  // namespace platform
