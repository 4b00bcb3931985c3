#include "platform/http-server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "platform/url.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// As much header as a request may carry.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

// At most this many waiting connections are accepted in one turn.
constexpr int kAcceptBatch = 256;

// A flat buffer that grew for a large request, and the body of a large answer,
// are given back beyond this size.
constexpr size_t kKeptBufferBytes = size_t{1} << 20;

// At most this much is read from a socket at once.
constexpr size_t kReadChunk = 65536;

// The open connections of one server in the order of their last activity, the
// one idle longest first. Safe for concurrent use from any thread.
class ConnectionTable {
 public:
  struct Entry {
    int fd;
    bool closing = false;
  };
  using Handle = std::list<Entry>::iterator;

  explicit ConnectionTable(size_t capacity) : capacity_(capacity) {}

  // Files the connection on descriptor `fd` as the most recently active. When
  // the table is full, shuts the connection idle longest down: its pending and
  // later reads and writes end, so its coroutine ends by itself. The
  // descriptor stays open until then, so it cannot be reused meanwhile.
  Handle Add(int fd) {
    std::lock_guard lock(mu_);
    if (active_.size() >= capacity_ && !active_.empty()) {
      Handle idlest = active_.begin();
      ::shutdown(idlest->fd, SHUT_RDWR);
      idlest->closing = true;
      closing_.splice(closing_.end(), active_, idlest);
    }
    active_.push_back({fd});
    return std::prev(active_.end());
  }

  // Marks the connection as active now.
  void Touch(Handle handle) {
    std::lock_guard lock(mu_);
    if (!handle->closing) active_.splice(active_.end(), active_, handle);
  }

  // Forgets the connection; called before its descriptor is closed.
  void Remove(Handle handle) {
    std::lock_guard lock(mu_);
    (handle->closing ? closing_ : active_).erase(handle);
  }

 private:
  std::mutex mu_;
  const size_t capacity_;
  std::list<Entry> active_;
  std::list<Entry> closing_;
};

// What the connections of one server share.
struct ServerState {
  ServerState(std::shared_ptr<const HttpRouter> router, HttpServerLimits limits, size_t cap,
              HttpServerStats* stats)
      : router(std::move(router)), limits(limits), connections(cap), stats(stats) {}

  std::shared_ptr<const HttpRouter> router;
  HttpServerLimits limits;
  ConnectionTable connections;
  HttpServerStats* stats;
};

// Keeps one connection filed in its server's table while it is open.
class FiledConnection {
 public:
  FiledConnection(ConnectionTable& table, int fd) : table_(table), handle_(table.Add(fd)) {}
  ~FiledConnection() { table_.Remove(handle_); }
  FiledConnection(const FiledConnection&) = delete;
  FiledConnection& operator=(const FiledConnection&) = delete;

  void Touch() { table_.Touch(handle_); }

 private:
  ConnectionTable& table_;
  ConnectionTable::Handle handle_;
};

// The connection cap of a server: what the limits ask for, but at most a
// quarter of the open-file limit, so that descriptors remain for the rest of
// the node (the other server, peers, the backup file).
size_t connectionCap(const HttpServerLimits& limits) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return limits.max_connections;
  }
  return std::clamp<size_t>(files.rlim_cur / 4, 1, limits.max_connections);
}

// The Date header's value, formatted once per second and thread.
std::string_view httpDate() {
  thread_local time_t cached = -1;
  thread_local char text[40];
  time_t now = time(nullptr);
  if (now != cached) {
    tm utc{};
    gmtime_r(&now, &utc);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached = now;
  }
  return text;
}

bool mayHaveBody(int status) { return status >= 200 && status != 204 && status != 304; }

void appendNumber(std::string& out, uint64_t n) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}

// The status line and header of `response` in `out`.
void writeHead(const HttpResponse& response, bool keep_alive, bool http10, std::string& out) {
  out.clear();
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<uint64_t>(response.Status));
  out.push_back(' ');
  out.append(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.Status))));
  out.append("\r\n");
  for (const auto& [name, value] : response.Headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("Date: ").append(httpDate()).append("\r\n");
  if (mayHaveBody(response.Status)) {
    out.append("Content-Length: ");
    appendNumber(out, response.Content().size());
    out.append("\r\n");
  }
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (http10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

// Fills `request` with views into `message` and its decoded path.
Status describeRequest(const http::request<http::string_body>& message, HttpRequest& request) {
  request.Method = message.method_string();
  request.Target = message.target();
  std::string_view target = request.Target;
  size_t question = target.find('?');
  request.Query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  std::string_view raw_path = target.substr(0, question);
  if (raw_path.find('%') == std::string_view::npos) {
    request.Path.assign(raw_path);  // the common case keeps the string's memory
  } else {
    auto path = PercentDecode(raw_path, false);
    if (!path.ok()) return path.error();
    request.Path = std::move(*path);
  }
  request.Body = message.body();
  request.Headers.clear();
  for (const auto& field : message)
    request.Headers.emplace_back(field.name_string(), field.value());
  return {};
}

// The answer to a request that could not be read, or none when the peer simply
// went away.
bool answerForReadError(const error_code& ec, HttpResponse& response) {
  if (ec == http::error::body_limit) {
    ErrorAnswer(response, "413 Request Entity Too Large", 413);
  } else if (ec == http::error::header_limit) {
    ErrorAnswer(response, "431 Request Header Fields Too Large", 431);
  } else if (ec.category() == error_code(http::error::end_of_stream).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    ErrorAnswer(response, "400 Bad Request", 400);
  } else {
    return false;
  }
  return true;
}

// Ends a connection whose request was refused: after the answer the sending
// side closes, and what the client still sends is read and dropped for a short
// while, so that closing does not reset the connection before the client has
// read the answer. The socket itself closes with the connection's coroutine.
asio::awaitable<void> closeAfterRefusal(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::milliseconds(500));
  auto drain = [&]() -> asio::awaitable<void> {
    char sink[16384];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) co_return;
    }
  };
  co_await (drain() || deadline.async_wait(kNoThrow));
}

// Reads into `buffer` until `parser` holds a whole request header. The first
// byte may be waited for as long as the client likes (an idle keep-alive
// connection); from then on the header must be complete within `deadline`, or
// the result is timed_out.
asio::awaitable<error_code> readHeader(tcp::socket& socket, beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& parser,
                                       std::chrono::milliseconds deadline) {
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return error_code{};
      if (!timer) timer.emplace(socket.get_executor(), deadline);
    }
    auto space = buffer.prepare(beast::read_size(buffer, kReadChunk));
    error_code ec;
    size_t n = 0;
    if (!timer) {
      std::tie(ec, n) = co_await socket.async_read_some(space, kNoThrow);
    } else {
      auto first =
          co_await (socket.async_read_some(space, kNoThrow) || timer->async_wait(kNoThrow));
      if (first.index() == 1) co_return asio::error::timed_out;
      std::tie(ec, n) = std::get<0>(first);
    }
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

// Feeds the bytes that came with the header to the parser, so that a body
// sent together with its header needs no further read.
void parseBuffered(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer,
                   error_code& ec) {
  while (!parser.is_done() && buffer.size() > 0) {
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) return;
  }
}

// Reads the rest of the request whose header `parser` holds; the body must be
// complete within `deadline`, or the result is timed_out.
asio::awaitable<error_code> readBody(tcp::socket& socket, beast::flat_buffer& buffer,
                                     http::request_parser<http::string_body>& parser,
                                     std::chrono::milliseconds deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  while (!parser.is_done()) {
    auto space = buffer.prepare(beast::read_size(buffer, kReadChunk));
    auto first = co_await (socket.async_read_some(space, kNoThrow) || timer.async_wait(kNoThrow));
    if (first.index() == 1) co_return asio::error::timed_out;
    auto [ec, n] = std::get<0>(first);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      parser.put_eof(ec);
      co_return ec ? ec : error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
    parseBuffered(parser, buffer, ec);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

bool expectsContinue(const http::request<http::string_body>& message) {
  auto it = message.find(http::field::expect);
  return it != message.end() && beast::iequals(it->value(), "100-continue");
}

void setSocketOptions(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Dead peers are found by the kernel's keep-alive probes; live ones may stay
  // idle for as long as they like.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// One connection, as a session of three steps that repeat while the
// connection is kept alive: read a request, answer it through the router,
// write the answer.
class Session {
 public:
  Session(tcp::socket socket, std::shared_ptr<ServerState> server)
      : socket_(std::move(socket)),
        server_(std::move(server)),
        filed_(server_->connections, socket_.native_handle()) {
    request_.WatchClient = [this] { return watchClient(); };
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> Run() {
    setSocketOptions(socket_);
    for (;;) {
      http::request_parser<http::string_body> parser;
      error_code ec = co_await read(parser);
      response_.Clear();
      if (ec) {
        if (answerForReadError(ec, response_)) co_await refuse();
        co_return;
      }
      filed_.Touch();
      const auto& message = parser.get();
      bool keep_alive = message.keep_alive();
      const auto started = std::chrono::steady_clock::now();
      co_await answer(message, keep_alive);
      bool written = co_await write(message, keep_alive);
      releaseAnswer();
      if (!written) co_return;
      if (server_->stats) {
        server_->stats->Record(
            route_, response_.Status,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      }
      if (!keep_alive) {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    }
  }

 private:
  // Reads one request, its header within the header deadline and its body
  // within the body deadline.
  asio::awaitable<error_code> read(http::request_parser<http::string_body>& parser) {
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxHttpBodyBytes);
    error_code ec = co_await readHeader(socket_, buffer_, parser, server_->limits.header_deadline);
    if (!ec) parseBuffered(parser, buffer_, ec);
    if (!ec && !parser.is_done()) {
      if (expectsContinue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        size_t ignored_size = 0;
        std::tie(ec, ignored_size) =
            co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
      }
      if (!ec) ec = co_await readBody(socket_, buffer_, parser, server_->limits.body_deadline);
    }
    co_return ec;
  }

  // Lets go of the answer once it is written. A shared body may hold a place
  // that its route gives back when the last copy goes (a bounded number of
  // large answers out at once), and a large body of its own would stay with a
  // connection that then idles for hours.
  void releaseAnswer() {
    response_.SharedBody.reset();
    if (response_.Body.capacity() > kKeptBufferBytes) std::string().swap(response_.Body);
  }

  // The header fields that the router puts on every answer.
  void addAnswerHeaders() {
    for (const auto& [name, value] : server_->router->AnswerHeaders()) {
      response_.SetHeader(name, value);
    }
  }

  // Answers a request that could not be read, and ends the connection.
  asio::awaitable<void> refuse() {
    addAnswerHeaders();
    writeHead(response_, false, false, head_);
    co_await asio::async_write(
        socket_,
        std::array{asio::const_buffer(asio::buffer(head_)), asio::buffer(response_.Content())},
        kNoThrow);
    co_await closeAfterRefusal(socket_);
  }

  // Builds the answer to `message` in response_ through the router; whatever
  // fails inside a handler fails this request alone and ends the connection.
  asio::awaitable<void> answer(const http::request<http::string_body>& message, bool& keep_alive) {
    const HttpRouter& router = *server_->router;
    route_ = router.Patterns().size();
    if (auto described = describeRequest(message, request_); !described.ok()) {
      ErrorAnswer(response_, "400 Bad Request", 400);
      keep_alive = false;
      co_return;
    }
    auto matched = router.Match(request_.Path);
    if (!matched.handler) co_return NotFoundAnswer(response_);
    route_ = matched.route;
    std::string failure;
    try {
      co_await (*matched.handler)(request_, response_);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      Logf("http: {} {}: {}", Escaped{request_.Method}, Escaped{request_.Target}, failure);
      response_.Clear();
      ErrorAnswer(response_, fmt::format("500 Internal Server Error: {}", failure), 500);
      keep_alive = false;
    }
  }

  // Reads the connection until the client is gone (end of stream or an
  // error), keeping what arrives meanwhile in buffer_, where the next read of
  // a request finds it. Runs only inside a handler, while no request is being
  // read; see HttpRequest::ClientGone. Ends early, without a verdict, when
  // cancelled.
  asio::awaitable<void> watchClient() {
    while (!client_gone_) {
      // A pipelined request's worth is waiting: reading on would hold
      // without bound what the client sends.
      if (buffer_.size() >= kMaxHeaderBytes) co_return co_await UntilCancelled();
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kNoThrow);
      buffer_.commit(n);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) client_gone_ = true;
    }
  }

  // Writes response_; whether it went out.
  asio::awaitable<bool> write(const http::request<http::string_body>& message, bool keep_alive) {
    addAnswerHeaders();
    writeHead(response_, keep_alive, message.version() == 10, head_);
    // Filed as active before the answer leaves, so that a client that goes on
    // with another connection once it has its answer finds this one counted
    // before the other's next request.
    filed_.Touch();
    bool with_body = message.method() != http::verb::head && mayHaveBody(response_.Status);
    std::string_view body = with_body ? response_.Content() : std::string_view{};
    auto [write_ec, written] = co_await asio::async_write(
        socket_, std::array{asio::const_buffer(asio::buffer(head_)), asio::buffer(body)}, kNoThrow);
    co_return !write_ec;
  }

  tcp::socket socket_;
  std::shared_ptr<ServerState> server_;
  // Declared after the socket, so it is forgotten before the socket closes.
  FiledConnection filed_;
  beast::flat_buffer buffer_;
  HttpRequest request_;
  HttpResponse response_;
  std::string head_;
  size_t route_ = 0;
  // The client closed its side or the connection failed, as a handler's
  // watch found.
  bool client_gone_ = false;
};

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<ServerState> server) {
  Session session(std::move(socket), std::move(server));
  co_await session.Run();
}

// Runs a connection; nothing it throws may leave it.
asio::awaitable<void> runConnection(tcp::socket socket, std::shared_ptr<ServerState> server) {
  try {
    co_await serveConnection(std::move(socket), std::move(server));
  } catch (const std::exception& e) {
    Logf("http: connection ended: {}", e.what());
  }
}

// Opens `acceptor` on `port` of every local address: dual-stack IPv6 where the
// system has IPv6, else IPv4.
Status listenOnAllAddresses(tcp::acceptor& acceptor, uint16_t port) {
  error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return IOError(fmt::format("listen tcp :{}: socket: {}", port, ec.message()));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return IOError(fmt::format("listen tcp :{}: bind: {}", port, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return IOError(fmt::format("listen tcp :{}: listen: {}", port, ec.message()));
  return {};
}

// Failures of accept that pass: the system is short of descriptors or memory
// for a moment, or the client gave up before it was accepted.
bool isTemporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::interrupted || ec == asio::error::try_again;
}

asio::awaitable<void> acceptLoop(uint16_t port, std::shared_ptr<ServerState> server,
                                 std::function<void(const Error&)> on_failure) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  if (auto listening = listenOnAllAddresses(acceptor, port); !listening.ok()) {
    on_failure(listening.error());
    co_return;
  }
  // Synchronous accepts below return at once when no connection is pending.
  error_code ignored;
  acceptor.non_blocking(true, ignored);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (!ec) {
      backoff = std::chrono::milliseconds{0};
      Spawn(executor, "HTTP connection", TaskLife::Short, runConnection(std::move(socket), server));
      // Take the connections that are already waiting too: one accept per turn
      // of the event loop would let a crowd of new clients wait behind every
      // busy connection, over and over.
      for (int i = 0; i < kAcceptBatch; ++i) {
        tcp::socket waiting(executor);
        acceptor.accept(waiting, ec);
        if (ec) break;
        Spawn(executor, "HTTP connection", TaskLife::Short,
              runConnection(std::move(waiting), server));
      }
      if (!ec || ec == asio::error::would_block) continue;
    }
    if (!isTemporary(ec)) {
      on_failure(IOError(fmt::format("accept tcp :{}: {}", port, ec.message())));
      co_return;
    }
    // Wait a little longer after each temporary failure in a row.
    backoff =
        std::clamp(backoff * 2, std::chrono::milliseconds{5}, std::chrono::milliseconds{1000});
    asio::steady_timer pause(executor, backoff);
    co_await pause.async_wait(kNoThrow);
  }
}

}  // namespace

void HttpServerStats::Bind(const std::vector<std::string>& patterns) {
  if (bound_.load(std::memory_order_relaxed)) return;
  for (const std::string& pattern : patterns) routes_.emplace_back(pattern);
  routes_.emplace_back(std::string());
  bound_.store(true, std::memory_order_release);
}

void HttpServerStats::Record(size_t route, int status, double seconds) {
  if (routes_.empty()) return;  // not bound to a router
  if (route >= routes_.size()) route = routes_.size() - 1;
  Route& counted = routes_[route];
  if (status >= 100 && status < 600) counted.by_class[status / 100 - 1].Add();
  counted.latency.Observe(seconds);
}

void StartHttpServer(boost::asio::io_context& io, uint16_t port,
                     std::shared_ptr<const HttpRouter> router,
                     std::function<void(const Error&)> on_failure, HttpServerLimits limits,
                     HttpServerStats* stats) {
  if (stats) stats->Bind(router->Patterns());
  auto server =
      std::make_shared<ServerState>(std::move(router), limits, connectionCap(limits), stats);
  Spawn(io, "HTTP accept loop", TaskLife::LifeLong,
        acceptLoop(port, std::move(server), std::move(on_failure)));
}

}  // namespace platform
