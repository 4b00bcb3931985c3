/*
 * Tests a host by running the system's ping once and turning its exit status into a Status, with
 * the calling coroutine suspended meanwhile.
 */
#include "discovery/ping_linux.hpp"

#include <string>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace discovery {

boost::asio::awaitable<platform::Status> ping(
    std::string ip, std::optional<std::chrono::steady_clock::time_point> kill_at) {
  auto command = platform::FindExecutable("ping");
  if (!command) platform::FatalAbnormally("`exec ping' 失败");
  // The "--" ends the options, so a host that begins with a dash is not taken for one.
  std::vector<std::string> args{"-c", "1", "--", std::move(ip)};
  auto exit_status = co_await platform::RunQuietly(*command, args, kill_at);
  if (!exit_status.ok()) {
    platform::Logf("[ DNS-SD] 无法运行 ping: {}\n", exit_status.error().message);
    co_return exit_status.error();
  }
  if (*exit_status != 0)
    co_return platform::Unavailable(fmt::format("exit status {}", *exit_status));
  co_return platform::Status{};
}

}  // namespace discovery
