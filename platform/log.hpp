// The process-wide logger. Every message becomes one line on standard error,
// prefixed with the local date and time ("2026/12/15 23:35:34 "); a line feed is
// added when the message lacks one. Safe to call from any thread: a line is
// written with a single write under a mutex, so lines never interleave.
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace platform {

void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace platform
