#include "discovery/start.hpp"

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "discovery/discover.hpp"
#include "discovery/peers.hpp"
#include "discovery/register.hpp"
#include "platform/dns-sd.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"

namespace discovery {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> refreshTask(std::chrono::steady_clock::duration interval,
                                  ActiveNodeList& active,
                                  const AdministratorSpecifiedNodeList& admin_specified,
                                  platform::PeerBudget& budget) {
  std::unique_ptr<platform::DnsSdBrowser> browser;  // kept from pass to pass
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> all_peers =
        co_await FindAllActive(interval, admin_specified, browser, budget,
                               &active.Counts().pings_failed);
    active.Counts().pass_duration.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::string listed;
    for (const auto& host : all_peers) listed += fmt::format("\t{}\n", platform::Escaped{host});
    active.Publish(std::move(all_peers));
    platform::Logf("[ DNS-SD] 当前活跃节点列表:\n{}\n", listed);
  }
}

}  // namespace

void Start(asio::io_context& io, std::chrono::steady_clock::duration interval,
           ActiveNodeList& active, const AdministratorSpecifiedNodeList& admin_specified,
           platform::PeerBudget& budget) {
  Register(io, interval);
  platform::Spawn(io, "discovery refresh", platform::TaskLife::LifeLong,
                  refreshTask(interval, active, admin_specified, budget));
}

}  // namespace discovery
