#include "discovery/start.hpp"

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "discovery/discover.hpp"
#include "discovery/peers.hpp"
#include "discovery/register.hpp"
#include "platform/dns-sd.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "vorneth_config/mining.hpp"

namespace discovery {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> refreshTask(std::chrono::steady_clock::duration interval,
                                  ActiveNodeList& active,
                                  const AdministratorSpecifiedNodeList& admin_specified,
                                  platform::PeerBudget& budget,
                                  std::shared_ptr<platform::DnsSdResponder> responder) {
  // Kept from pass to pass, on the responder that the registration uses.
  std::unique_ptr<platform::DnsSdBrowser> browser = StartBrowse(std::move(responder));
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> all_peers = co_await FindAllActive(
        interval, admin_specified, browser, budget, &active.Counts().pings_failed);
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
  // One responder for the registration and the browse: each reads every
  // packet on the link, so two would read each twice.
  auto responder = platform::DnsSdResponder::New(vorneth_config::MinerAddress());
  if (!responder.ok()) {
    platform::Fatal(1, fmt::format("Failed to initialize resolver: {}", responder.error().message));
  }
  Register(io, interval, *responder);
  platform::Spawn(io, "discovery refresh", platform::TaskLife::LifeLong,
                  refreshTask(interval, active, admin_specified, budget, std::move(*responder)));
}

}  // namespace discovery
