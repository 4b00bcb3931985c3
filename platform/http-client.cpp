/*
 * Makes HTTP/1.1 requests over plain TCP as coroutines, reusing idle connections and following
 * redirects that stay on the same server. A call turns its time limit into one deadline; for each
 * hop it parses the URL, takes a connection from the pool or opens one, writes the request and
 * reads a bounded answer. The connection then returns to the pool if it may carry another request.
 * The calls of a client share that pool, which a mutex guards, and a connection belongs to one
 * call between Take and Give.
 */
#include "platform/http-client.hpp"

#include <fmt/core.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/await.hpp"
#include "platform/http-answer-parser.hpp"
#include "platform/lookup.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace http_answer;

constexpr int kMaxRedirects = 10;

struct Url {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query, "/" when empty
};

// Whether two URLs name the same server: the same host (letters in any case)
// and port.
bool sameOrigin(const Url& a, const Url& b) {
  return a.port == b.port && a.host.size() == b.host.size() &&
         std::equal(a.host.begin(), a.host.end(), b.host.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Result<Url> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return InvalidArgument(fmt::format("unsupported URL \"{}\"", url));
  url.remove_prefix(kScheme.size());
  size_t slash = url.find_first_of("/?");
  Url parsed;
  parsed.authority = std::string(url.substr(0, slash));
  parsed.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (parsed.target.front() == '?') parsed.target.insert(0, "/");
  std::string_view authority = parsed.authority;
  std::string_view host = authority;
  std::string_view port = "80";
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return InvalidArgument(fmt::format("invalid URL \"{}\"", url));
    host = authority.substr(1, close - 1);
    if (authority.size() > close + 1) {
      if (authority[close + 1] != ':')
        return InvalidArgument(fmt::format("invalid URL \"{}\"", url));
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return InvalidArgument(fmt::format("no host in URL \"{}\"", url));
  parsed.host = std::string(host);
  // A colon with nothing after it, as in "host:", also means port 80.
  parsed.port = port.empty() ? "80" : std::string(port);
  return parsed;
}

// The URL that a Location value names, relative to `base`.
std::string resolveLocation(const Url& base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) {
    return std::string(location);
  }
  if (location.starts_with("/")) return fmt::format("http://{}{}", base.authority, location);
  // A relative location replaces what follows the last slash of the base path. The query is cut
  // first, so that a slash inside it does not count: "/a/b?p=/x" with "c" gives "/a/c".
  std::string_view path = base.target;
  path = path.substr(0, path.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  return fmt::format("http://{}{}{}", base.authority, path, location);
}

// An open connection and the bytes read from it beyond the last answer.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : stream(executor) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer{kMaxBufferedBytes};
};
using ConnectionPtr = std::unique_ptr<Connection>;

// Whether an idle connection can still carry a request: the server has neither
// closed it nor sent anything unasked.
bool stillOpen(Connection& connection) {
  char byte;
  // recv returns 0 once the server has closed and 1 when a byte is waiting, so only the "would
  // block" error means open and quiet. MSG_PEEK leaves a waiting byte in the socket, and
  // MSG_DONTWAIT keeps Take from blocking while it holds the pool's lock.
  ssize_t n = ::recv(connection.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void expireAt(beast::tcp_stream& stream, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    stream.expires_never();
  } else {
    stream.expires_at(deadline);
  }
}

Clock::time_point deadlineAfter(std::chrono::milliseconds limit) {
  // kNoHttpLimit is the largest millisecond count, and adding it to the current time would
  // overflow. It maps to max() instead, which expireAt and resolve read as "no deadline".
  if (limit == kNoHttpLimit) return Clock::time_point::max();
  return Clock::now() + limit;
}

// The addresses of `url`'s host (see LookupHost: a name's lookup holds up no
// other work), waited for until `deadline` at the latest.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Url& url,
                                                            Clock::time_point deadline) {
  uint16_t port = 0;
  // The whole text must be a number that fits 16 bits: "80x" stops before the end and "70000" is
  // out of range, and both are refused before any lookup starts.
  auto [end, ec] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
  if (ec != std::errc{} || end != url.port.data() + url.port.size()) {
    co_return InvalidArgument(
        fmt::format("dial tcp {}: invalid port \"{}\"", url.authority, url.port));
  }
  // Without a deadline the lookup gets kLookupLimit; otherwise it gets what remains of the call's
  // time.
  auto left = deadline == Clock::time_point::max()
                  ? kLookupLimit
                  : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto found = co_await LookupHost(url.host, left);
  if (!found.ok()) {
    co_return Unavailable(
        fmt::format("dial tcp {}: lookup {}: {}", url.authority, url.host, found.error().message));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& ip : *found) endpoints.emplace_back(ip, port);
  co_return endpoints;
}

asio::awaitable<Result<ConnectionPtr>> connect(const Url& url, Clock::time_point deadline) {
  auto endpoints = co_await resolve(url, deadline);
  if (!endpoints.ok()) co_return endpoints.error();
  auto connection = std::make_unique<Connection>(co_await asio::this_coro::executor);
  // Must precede the connect, which runs under the expiry set here. The time is absolute, so
  // whatever the lookup used up is already gone from it.
  expireAt(connection->stream, deadline);
  auto [ec, endpoint] = co_await connection->stream.async_connect(*endpoints, kNoThrow);
  if (ec) co_return Unavailable(fmt::format("dial tcp {}: {}", url.authority, ec.message()));
  boost::system::error_code ignored;
  connection->stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return connection;
}

// Returns the first field of that name, in any letter case, or an empty view when there is none.
// The view points into `response` and must not outlive it.
std::string_view headerOf(const HttpClientResponse& response, std::string_view name) {
  for (const auto& [field, value] : response.Headers) {
    if (beast::iequals(field, name)) return value;
  }
  return {};
}

}  // namespace

// Idle connections by host and port, most recently used last.
struct HttpClient::Pool {
  explicit Pool(size_t idle_per_host) : idle_per_host(idle_per_host) {}

  ConnectionPtr Take(const std::string& key) {
    std::lock_guard lock(mu);
    auto found = idle.find(key);
    if (found == idle.end()) return nullptr;
    auto& connections = found->second;
    // Tries the connection that has been idle for the shortest time first and discards the
    // unusable ones on the way. Bytes left in a buffer would be read as the start of the next
    // answer, so such a connection is dropped as well.
    while (!connections.empty()) {
      ConnectionPtr connection = std::move(connections.back());
      connections.pop_back();
      if (connection->buffer.size() == 0 && stillOpen(*connection)) return connection;
    }
    return nullptr;
  }

  void Give(const std::string& key, ConnectionPtr connection) {
    // The finished call's deadline means nothing to an idle connection; callOnce sets a new one
    // before the next use.
    connection->stream.expires_never();
    std::lock_guard lock(mu);
    auto& connections = idle[key];
    // When the host already has its full number, the connection stays in the parameter and closes
    // with it: with idle_per_host at 2, a third one is dropped.
    if (connections.size() < idle_per_host) connections.push_back(std::move(connection));
  }

  const size_t idle_per_host;
  // Guards `idle`; held within Take and Give only, so never across a co_await.
  std::mutex mu;
  std::unordered_map<std::string, std::vector<ConnectionPtr>> idle;
};

namespace {

// One request and its answer, on a pooled connection when one is idle.
asio::awaitable<Result<HttpClientResponse>> callOnce(HttpClient::Pool& pool, const Url& url,
                                                     const std::string& method,
                                                     const std::string& body,
                                                     const HttpHeaders& headers,
                                                     Clock::time_point deadline,
                                                     size_t max_body) {
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(url.target);
  request.version(11);
  request.set(http::field::host, url.authority);
  // set replaces a field of the same name: a caller's Host wins over the URL's, and of two headers
  // with one name the last is sent.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment. A POST or PUT with
  // an empty body still states a length of 0, while a GET without a body states none.
  if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();

  const std::string key = url.host + " " + url.port;
  // Runs twice at most. The first pass may use a pooled connection, which the server can close
  // just after stillOpen looked at it; the second always opens a new one, so `reused` is false
  // there and an error ends the call.
  for (bool first_try = true;; first_try = false) {
    ConnectionPtr connection = first_try ? pool.Take(key) : nullptr;
    const bool reused = connection != nullptr;
    if (!reused) {
      auto opened = co_await connect(url, deadline);
      if (!opened.ok()) co_return opened.error();
      connection = std::move(*opened);
    }
    expireAt(connection->stream, deadline);
    auto [write_ec, written] = co_await http::async_write(connection->stream, request, kNoThrow);
    if (write_ec && reused) continue;
    if (write_ec)
      co_return Unavailable(fmt::format("{} {}: {}", method, url.target, write_ec.message()));

    AnswerParser parser;
    BoundAnswer(parser, method, max_body);
    auto [read_ec, read] =
        co_await http::async_read(connection->stream, connection->buffer, parser, kNoThrow);
    // Once any byte of the answer has reached the parser, an error is reported and the request is
    // not sent again.
    if (read_ec && reused && !parser.got_some()) continue;
    if (read_ec)
      co_return Unavailable(fmt::format("{} {}: {}", method, url.target, read_ec.message()));

    if (parser.get().keep_alive() && pool.idle_per_host > 0) {
      // Another call may take the connection from here on. AnswerOf below needs only the parser,
      // which owns the message.
      pool.Give(key, std::move(connection));
    } else {
      boost::system::error_code ignored;
      connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    co_return AnswerOf(parser);
  }
}
}  // namespace

HttpClient::HttpClient(size_t idle_per_host) : pool_(std::make_shared<Pool>(idle_per_host)) {}

HttpClient::~HttpClient() = default;

// Follows redirects in a loop, one callOnce for each hop. The parameters are taken by value so
// that they live in the coroutine's frame: callOnce holds references to them while it is
// suspended, and a redirect rewrites `url`, `method` and `body` for the next hop.
asio::awaitable<Result<HttpClientResponse>> HttpClient::Call(std::string method, std::string url,
                                                             std::string body, HttpHeaders headers,
                                                             std::chrono::milliseconds limit,
                                                             size_t max_body) {
  // The pool stays while a call that outlives the client still returns its
  // connection.
  std::shared_ptr<Pool> pool = pool_;
  // Computed once for the whole call: with a limit of 5 s and a first hop that takes 3 s, the
  // redirect that follows has 2 s left.
  const Clock::time_point deadline = deadlineAfter(limit);
  std::optional<Url> origin;
  for (int redirects = 0;; ++redirects) {
    auto parsed = parseUrl(url);
    if (!parsed.ok()) co_return parsed.error();
    if (!origin) origin = *parsed;
    auto response =
        co_await callOnce(*pool, *parsed, method, body, headers, deadline, max_body);
    if (!response.ok()) co_return response;
    int status = response->Status;
    std::string_view location = headerOf(*response, "Location");
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect status without a Location leaves nothing to follow, so the caller gets it as the
    // answer.
    if (!redirect || location.empty()) co_return response;
    std::string next = resolveLocation(*parsed, location);
    // A redirect elsewhere is the answer: a server must not be able to send
    // this node's requests, and their bodies, to another host or port (this
    // node's own services among them).
    auto next_parsed = parseUrl(next);
    if (!next_parsed.ok() || !sameOrigin(*next_parsed, *origin)) co_return response;
    // `redirects` counts those already followed. Ten are followed, which makes eleven requests; if
    // the eleventh answer is one more redirect to follow, the call fails.
    if (redirects == kMaxRedirects)
      co_return Unavailable(fmt::format("stopped after 10 redirects"));
    // 307 and 308 repeat the request unchanged. After 301, 302 or 303 a POST becomes a GET without
    // a body, while a HEAD stays a HEAD.
    if (status != 307 && status != 308 && method != "HEAD") {
      method = "GET";
      body.clear();
    }
    url = std::move(next);
  }
}

// Escapes each byte outside the unreserved set, so a slash in `text` becomes "%2F" and cannot
// split the segment. A character of several bytes gives several escapes: the UTF-8 bytes C3 A9
// become "%C3%A9". A "%" is escaped too, so text that is already escaped would be escaped twice.
std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // The shift and the mask work on the unsigned byte, since a negative char would give an
      // index outside kHex.
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

asio::awaitable<Result<HttpClientResponse>> HttpCall(std::string method, std::string url,
                                                     std::chrono::milliseconds limit,
                                                     std::string body, HttpHeaders headers) {
  // With room for 0 idle connections callOnce shuts each one down after its answer, so a redirect
  // connects anew. The client lives in this coroutine's frame until the call is done.
  HttpClient once(0);
  co_return co_await once.Call(std::move(method), std::move(url), std::move(body),
                               std::move(headers), limit);
}

}  // namespace platform
