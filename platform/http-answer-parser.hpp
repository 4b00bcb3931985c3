// How the HTTP client parses an answer, shared by its calls and by
// ReadHttpAnswer. Only for the client's own sources: it brings in Beast's
// parser.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http-answer.hpp"

namespace platform::http_answer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// An answer's body as a string that grows with the bytes that arrive, where
// http::string_body reserves the whole Content-Length before the first byte.
struct GrowingStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t taken = 0;
      for (asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        taken += piece.size();
      }
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using AnswerParser = http::response_parser<GrowingStringBody>;

// The bounds of every answer, and no body after a HEAD.
inline void BoundAnswer(AnswerParser& parser, std::string_view method, size_t max_body) {
  parser.header_limit(static_cast<uint32_t>(kMaxHttpAnswerHeaderBytes));
  parser.body_limit(std::min(max_body, kMaxHttpAnswerBodyBytes));
  parser.skip(method == "HEAD");
}

inline HttpClientResponse AnswerOf(AnswerParser& parser) {
  auto& message = parser.get();
  HttpClientResponse response;
  response.Status = static_cast<int>(message.result_int());
  for (const auto& field : message)
    response.Headers.emplace_back(field.name_string(), field.value());
  response.Body = std::move(message.body());
  return response;
}

// The most bytes read from a connection ahead of the parser: room for a whole
// header and one read. The parser takes body bytes out as they come.
inline constexpr size_t kMaxBufferedBytes = kMaxHttpAnswerHeaderBytes + 65536;

}  // namespace platform::http_answer
