// URL pieces as the HTTP handlers take them apart: path segments, percent
// escapes and query parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// Splits `path` at every "/": "/a/b" gives "", "a", "b".
std::vector<std::string_view> SplitPath(std::string_view path);

// The percent-decoded text of `text`; fails on a malformed escape. With
// `plus_is_space` (query strings) "+" stands for a blank.
Result<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// The first value of the query parameter `name` in `query`, percent-decoded;
// empty when the parameter is absent.
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace platform
