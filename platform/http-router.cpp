/*
 * Matches request paths against two tables, exact patterns before subtrees, and fills responses in
 * a few fixed forms. Handle files a pattern in one table and gives it a route number, which Match
 * returns with a pointer to the stored handler. The answer functions overwrite status and body but
 * keep header fields they do not touch. Nothing here locks, so registration must be finished
 * before connections call Match.
 */
#include "platform/http-router.hpp"

#include <algorithm>
#include <cctype>

#include "platform/await.hpp"

namespace platform {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [field, value] : Headers) {
    if (equalsIgnoringCase(field, name)) return value;
  }
  return {};
}

boost::asio::awaitable<void> HttpRequest::ClientGone() const {
  if (WatchClient) co_return co_await WatchClient();
  co_await UntilCancelled();  // no connection to watch
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [field, current] : Headers) {
    if (equalsIgnoringCase(field, name)) {
      current.assign(value);
      return;
    }
  }
  Headers.emplace_back(name, value);
}

void HttpResponse::RemoveHeader(std::string_view name) {
  std::erase_if(Headers,
                [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
}

void HttpResponse::Clear() {
  Status = 200;
  Headers.clear();
  Body.clear();
  SharedBody.reset();
}

void HttpRouter::Handle(std::string pattern, HttpHandler handler) {
  bool subtree = !pattern.empty() && pattern.back() == '/';
  auto& table = subtree ? subtrees_ : exact_;
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const Entry& entry) { return entry.pattern == pattern; });
  if (it != table.end()) {
    // The entry keeps its route number, so numbers already given out still index the same place in
    // patterns_.
    it->handler = std::move(handler);
    return;
  }
  // Copied before the move below empties it; the third distinct pattern gets route 2.
  patterns_.push_back(pattern);
  table.push_back({std::move(pattern), std::move(handler), patterns_.size() - 1});
  // Match takes the first prefix that fits, so "/a/b/" has to stand before "/a/". Sorting moves
  // whole entries, so each keeps its route.
  std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const Entry& a, const Entry& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

void HttpRouter::SetAnswerHeader(std::string name, std::string value) {
  for (auto& [field, current] : answer_headers_) {
    if (equalsIgnoringCase(field, name)) {
      current = std::move(value);
      return;
    }
  }
  answer_headers_.emplace_back(std::move(name), std::move(value));
}

HttpRouter::Matched HttpRouter::Match(std::string_view path) const {
  for (const Entry& entry : exact_) {
    if (entry.pattern == path) return {&entry.handler, entry.route};
  }
  for (const Entry& entry : subtrees_) {
    if (path.starts_with(entry.pattern)) return {&entry.handler, entry.route};
  }
  // The route is 0 here too, which is also the first pattern's number, so callers must test the
  // handler.
  return {};
}

void ErrorAnswer(HttpResponse& response, std::string_view message, int status) {
  response.RemoveHeader("Content-Length");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.Status = status;
  response.Body.assign(message);
  response.Body.push_back('\n');
  // Content() prefers the shared body, so one left set would be sent instead of the message.
  response.SharedBody.reset();
}

void NotFoundAnswer(HttpResponse& response) { ErrorAnswer(response, "404 page not found", 404); }

void JsonAnswer(HttpResponse& response) {
  response.SetHeader("Content-Type", "application/json");
  response.Status = 200;
  response.Body.push_back('\n');
}

void SharedJsonAnswer(HttpResponse& response, std::shared_ptr<const std::string> body) {
  response.SetHeader("Content-Type", "application/json");
  response.Status = 200;
  response.Body.clear();
  response.SharedBody = std::move(body);
}

void EmptyAnswer(HttpResponse& response, int status) {
  response.Status = status;
  response.Body.clear();
  response.SharedBody.reset();
}

void RelayAnswer(HttpResponse& response, int status, std::string body) {
  response.SetHeader("Content-Type", "application/json");
  response.Status = status;
  response.Body = std::move(body);
  response.SharedBody.reset();
}

HttpHandler GetOnly(std::function<void(const HttpRequest&, HttpResponse&)> answer) {
  // The coroutine reads `answer` from the closure, not from its own frame, so the handler must
  // outlive the awaitable it returns.
  return [answer = std::move(answer)](const HttpRequest& request,
                                      HttpResponse& response) -> boost::asio::awaitable<void> {
    if (request.Method != "GET") {
      ErrorAnswer(response, "只支持 GET", 405);
    } else {
      answer(request, response);
    }
    co_return;
  };
}

}  // namespace platform
