#include "platform/http-client.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string_view>

namespace platform {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 10;

struct Url {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query, "/" when empty
};

Result<Url> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return Error{fmt::format("unsupported URL \"{}\"", url)};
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
    if (close == std::string_view::npos) return Error{fmt::format("invalid URL \"{}\"", url)};
    host = authority.substr(1, close - 1);
    if (authority.size() > close + 1) {
      if (authority[close + 1] != ':') return Error{fmt::format("invalid URL \"{}\"", url)};
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error{fmt::format("no host in URL \"{}\"", url)};
  parsed.host = std::string(host);
  parsed.port = port.empty() ? "80" : std::string(port);
  return parsed;
}

// The URL that a Location value names, relative to `base`.
std::string resolveLocation(const Url& base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) {
    return std::string(location);
  }
  if (location.starts_with("/")) return fmt::format("http://{}{}", base.authority, location);
  std::string_view path = base.target;
  path = path.substr(0, path.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  return fmt::format("http://{}{}{}", base.authority, path, location);
}

asio::awaitable<Result<HttpClientResponse>> callOnce(
    const Url& url, const std::string& method, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kNoThrow);
  if (resolve_ec) {
    co_return Error{
        fmt::format("dial tcp {}: lookup {}: {}", url.authority, url.host, resolve_ec.message())};
  }
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (connect_ec) {
    co_return Error{fmt::format("dial tcp {}: {}", url.authority, connect_ec.message())};
  }

  http::request<http::string_body> request;
  request.method_string(method);
  request.target(url.target);
  request.version(11);
  request.set(http::field::host, url.authority);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(socket, request, kNoThrow);
  if (write_ec) co_return Error{fmt::format("{} {}: {}", method, url.target, write_ec.message())};

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(method == "HEAD");
  auto [read_ec, read] = co_await http::async_read(socket, buffer, parser, kNoThrow);
  if (read_ec) co_return Error{fmt::format("{} {}: {}", method, url.target, read_ec.message())};
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);

  auto& message = parser.get();
  HttpClientResponse response;
  response.Status = static_cast<int>(message.result_int());
  for (const auto& field : message)
    response.Headers.emplace_back(field.name_string(), field.value());
  response.Body = std::move(message.body());
  co_return response;
}

std::string_view headerOf(const HttpClientResponse& response, std::string_view name) {
  for (const auto& [field, value] : response.Headers) {
    if (boost::beast::iequals(field, name)) return value;
  }
  return {};
}

}  // namespace

asio::awaitable<Result<HttpClientResponse>> HttpCall(
    std::string method, std::string url, std::string body,
    std::vector<std::pair<std::string, std::string>> headers) {
  for (int redirects = 0;; ++redirects) {
    auto parsed = parseUrl(url);
    if (!parsed.ok()) co_return parsed.error();
    auto response = co_await callOnce(*parsed, method, body, headers);
    if (!response.ok()) co_return response;
    int status = response->Status;
    std::string_view location = headerOf(*response, "Location");
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || location.empty()) co_return response;
    if (redirects == kMaxRedirects) co_return Error{fmt::format("stopped after 10 redirects")};
    if (status != 307 && status != 308 && method != "HEAD") {
      method = "GET";
      body.clear();
    }
    url = resolveLocation(*parsed, location);
  }
}

}  // namespace platform
