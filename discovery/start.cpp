#include "discovery/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <vector>

#include "discovery/discover.hpp"
#include "discovery/peers.hpp"
#include "discovery/register.hpp"
#include "platform/log.hpp"

namespace discovery {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> refreshTask(std::chrono::steady_clock::duration interval) {
  for (;;) {
    std::vector<std::string> all_peers = co_await FindAllActive(interval);
    std::string listed;
    for (const auto& host : all_peers) listed += fmt::format("\t{}\n", platform::Escaped{host});
    SetActiveNodes(std::move(all_peers));
    platform::Logf("[ DNS-SD] 当前活跃节点列表:\n{}\n", listed);
  }
}

}  // namespace

void Start(asio::io_context& io, std::chrono::steady_clock::duration interval) {
  Register(io, interval);
  // The task never ends; should it fail, the process ends with the failure.
  asio::co_spawn(io, refreshTask(interval), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
}

}  // namespace discovery
