/*
 * Cuts paths and query strings into views of the caller's text and decodes percent escapes into
 * new strings. QueryValue passes each name it meets, and the value of a match, through
 * PercentDecode with "+" as a blank.
 */
#include "platform/url.hpp"

#include <fmt/core.h>

#include <utility>

namespace platform {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t slash = path.find('/');
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    path.remove_prefix(slash + 1);
  }
}

Result<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4", 0 + 2 < 2 fails, so high is -1 and the low
      // digit is not read. "%41" gives 4 * 16 + 1 = 65, "A".
      int high = i + 2 < text.size() ? hex(text[i + 1]) : -1;
      int low = high >= 0 ? hex(text[i + 2]) : -1;
      if (low < 0)
        return InvalidArgument(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t end = query.find_first_of("&");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    size_t equals = pair.find('=');
    auto key = PercentDecode(pair.substr(0, equals), true);
    if (!key.ok() || *key != name) continue;
    if (equals == std::string_view::npos) return {};
    auto value = PercentDecode(pair.substr(equals + 1), true);
    // A match whose value does not decode is passed over and the search goes on: in "a=%zz&a=1"
    // the name "a" gives "1".
    if (value.ok()) return std::move(*value);
  }
  return {};
}

}  // namespace platform
