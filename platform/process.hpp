// Running a system command as a child process: looked up on the executable
// search path, started with an argument list (never through a shell), its
// standard streams on the null device, and awaited without blocking a thread.
// Stateless; safe to call from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// The path of the executable file `name` in the first directory of $PATH that
// holds one, or nullopt when none does.
std::optional<std::string> FindExecutable(const std::string& name);

// Starts `path` with `args` (the arguments after the program name) and returns
// its exit status once it has ended; a child ended by a signal gives 128 plus
// the signal's number. The child starts with an empty signal mask and every
// signal at its default action, whatever this process blocks or ignores, and
// inherits no descriptor but its three standard streams, which are the null
// device. Fails with the system's text when the child cannot be started (no
// process or descriptor to spare, or no such file). A child still running at
// `kill_at`, when given, is killed (SIGKILL: status 137).
boost::asio::awaitable<Result<int>> RunQuietly(
    const std::string& path, const std::vector<std::string>& args,
    std::optional<std::chrono::steady_clock::time_point> kill_at = std::nullopt);

}  // namespace platform
