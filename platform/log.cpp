/*
 * Builds each line whole in memory, time stamp first, and takes the process-wide mutex only to
 * write it out, so formatting holds up no other thread. Log passes control characters through
 * unchanged; EscapeControls is a separate step for callers to apply to outside text beforehand.
 */
#include "platform/log.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace platform {

namespace {
std::mutex log_mutex;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20, and
    // UTF-8 text would come out escaped.
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      out.append("\\n");
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\x");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Log(std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);

  char prefix[32];
  int prefix_len =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(prefix_len) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(prefix_len));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  std::lock_guard lock(log_mutex);
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line; the rest follows under the same lock.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace platform
