/*
 * Answers questions about a process by id, through a null signal and through /proc. System
 * failures go through errnoError, which turns a vanished process into NotFound and anything else
 * into IOError.
 */
#include "platform/process-table.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace platform {

namespace {

Error errnoError(std::string_view what, int err) {
  std::string text = fmt::format("{}: {}", what, std::strerror(err));
  // No such process, or its /proc entry is gone with it.
  if (err == ESRCH || err == ENOENT) return NotFound(std::move(text));
  return IOError(std::move(text));
}

}  // namespace

Result<bool> ProcessExists(int64_t pid) {
  // To kill, 0 and negative ids mean process groups, so they must not get that far.
  if (pid <= 0) return InvalidArgument(fmt::format("invalid pid {}", pid));
  // Without this check the cast to pid_t could turn a large id into that of another process.
  if (pid > std::numeric_limits<pid_t>::max())
    return InvalidArgument(fmt::format("pid {} out of range", pid));
  // Signal 0 only checks: EPERM means the process exists but is not ours.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  if (errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return errnoError(fmt::format("kill {}", pid), errno);
}

Result<std::string> CommandLine(int64_t pid) {
  std::string path = fmt::format("/proc/{}/cmdline", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(fmt::format("open {}", path), errno);
  std::string raw;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return errnoError(fmt::format("read {}", path), err);
    }
    if (n == 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);

  std::string joined;
  size_t start = 0;
  // For "ls", NUL, "-l", NUL (6 bytes) the fields end at 2 and 5; start then equals the size,
  // gives one empty field that is skipped, and moves to 7, which ends the loop.
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (end > start) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(raw, start, end - start);
    }
    start = end + 1;
  }
  return joined;
}

}  // namespace platform
