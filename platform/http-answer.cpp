/*
 * Reads one HTTP answer that is already in memory. ReadHttpAnswer wraps the bytes in a
 * BytesStream, which feeds Beast's blocking read piece by piece and then reports the end of the
 * connection; any error of that read comes back as Unavailable, with the method in front.
 */
#include "platform/http-answer.hpp"

#include <fmt/core.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "platform/http-answer-parser.hpp"

namespace platform {

using namespace http_answer;

namespace {

// Bytes in memory as a connection that delivers at most `piece` bytes a read
// and then ends.
struct BytesStream {
  std::string_view rest;
  size_t piece;

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    if (rest.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    size_t n = asio::buffer_copy(buffers, asio::buffer(rest.data(), std::min(piece, rest.size())));
    rest.remove_prefix(n);
    ec = {};
    return n;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    // Beast's synchronous streams need this throwing form too; it wraps the one above.
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace

Result<HttpClientResponse> ReadHttpAnswer(std::string_view method, std::string_view bytes,
                                          size_t piece, size_t max_body) {
  // A piece of 0 would deliver nothing and no error, so the read could not advance; it counts as
  // 1.
  BytesStream stream{bytes, std::max<size_t>(piece, 1)};
  beast::flat_buffer buffer{kMaxBufferedBytes};
  AnswerParser parser;
  BoundAnswer(parser, method, max_body);
  beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) return Unavailable(fmt::format("{}: {}", method, ec.message()));
  return AnswerOf(parser);
}

}  // namespace platform
