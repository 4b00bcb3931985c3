// The process-wide logger. Every message becomes one line on standard error,
// prefixed with the local date and time ("2026/12/15 23:35:34 "); a line feed is
// added when the message lacks one. Safe to call from any thread: a line is
// written with a single write under a mutex, so lines never interleave.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

void Log(std::string_view message);

// `text` with its control characters escaped: a line feed as "\n", every other
// byte below 0x20 and 0x7f as "\xNN". Every other byte stays as it is.
std::string EscapeControls(std::string_view text);

// Text that comes from outside the node (a path, a host, a body), formatted
// into a log line through EscapeControls, so that no request can write what
// looks like a line of the node's own: Logf("... {}", Escaped{host}).
struct Escaped {
  std::string_view text;
};

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace platform

template <>
struct fmt::formatter<platform::Escaped> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

  template <class FormatContext>
  auto format(const platform::Escaped& escaped, FormatContext& ctx) const {
    std::string text = platform::EscapeControls(escaped.text);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
