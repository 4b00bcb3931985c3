// The reachability test of a peer host: one run of the system's ping command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace discovery {

// Runs `ping -c 1 -- ip`, with `ping` looked up on the executable search path,
// never through a shell, its standard streams on the null device. Succeeds when
// it exits with status 0; fails on any other status, and when the system
// refuses the process (logged). Ends the process abnormally, with "`exec ping'
// 失败", when there is no ping command. `ip` may be a host name too. Safe to
// call from any thread. A ping still running at `kill_at`, when given, is
// killed and fails.
boost::asio::awaitable<platform::Status> ping(
    std::string ip, std::optional<std::chrono::steady_clock::time_point> kill_at = std::nullopt);

}  // namespace discovery
