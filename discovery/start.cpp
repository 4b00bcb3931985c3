#include "discovery/start.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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

std::string addressesText(const std::vector<std::string>& addresses) {
  std::string text;
  for (const auto& address : addresses) {
    if (!text.empty()) text.push_back(' ');
    text += fmt::format("{}", platform::Escaped{address});
  }
  return text;
}

// Writes the membership's file when it changed; says so once when writing
// starts to fail and once when it works again.
void saveMembers(Membership& members, bool& failing) {
  auto saved = members.Save(SecondsSinceEpoch());
  if (!saved.ok() && !failing) {
    platform::Logf("[ DNS-SD] 无法保存节点成员: {}\n", saved.error().message);
  } else if (saved.ok() && failing) {
    platform::Log("[ DNS-SD] 节点成员已能保存\n");
  }
  failing = !saved.ok();
}

void logCountsIfChanged(const Membership& members, Membership::Counts& logged) {
  Membership::Counts now = members.Count();
  if (now.active == logged.active && now.vanished == logged.vanished) return;
  logged = now;
  platform::Logf("[ DNS-SD] 成员: {} 个活跃, {} 个失联 (仍计入出块节奏)\n", now.active,
                 now.vanished);
}

asio::awaitable<void> refreshTask(std::chrono::steady_clock::duration interval,
                                  ActiveNodeList& active,
                                  const AdministratorSpecifiedNodeList& admin_specified,
                                  platform::PeerBudget& budget,
                                  std::shared_ptr<platform::DnsSdResponder> responder,
                                  Membership& members) {
  auto executor = co_await asio::this_coro::executor;
  // Kept from pass to pass, on the responder that the registration uses.
  std::unique_ptr<platform::DnsSdBrowser> browser = StartBrowse(std::move(responder));
  auto failing = std::make_shared<bool>(false);
  auto logged = std::make_shared<Membership::Counts>(members.Count());
  // A peer that says goodbye stops counting at once, not at the end of the pass.
  auto goodbyes =
      browser->WatchGoodbyes([&members, executor, failing, logged](platform::DnsSdEntry entry) {
        Sighting goodbye{std::move(entry.Instance), {}};
        for (const auto& ip : entry.IPv4) goodbye.Addresses.push_back(ip.to_string());
        asio::post(executor, [&members, failing, logged, goodbye = std::move(goodbye)] {
          if (!members.Left(goodbye)) return;
          platform::Logf("[ DNS-SD] 节点 {} ({}) 已离开\n", platform::Escaped{goodbye.Instance},
                         addressesText(goodbye.Addresses));
          logCountsIfChanged(members, *logged);
          saveMembers(members, *failing);
        });
      });
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<Sighting> sightings;
    std::vector<std::string> all_peers = co_await FindAllActive(
        interval, admin_specified, browser, budget, &active.Counts().pings_failed, &sightings);
    active.Counts().pass_duration.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::string listed;
    for (const auto& host : all_peers) listed += fmt::format("\t{}\n", platform::Escaped{host});
    active.Publish(std::move(all_peers));
    platform::Logf("[ DNS-SD] 当前活跃节点列表:\n{}\n", listed);
    members.PassEnded(sightings, SecondsSinceEpoch());
    logCountsIfChanged(members, *logged);
    saveMembers(members, *failing);
  }
}

}  // namespace

std::shared_ptr<Presence> Start(asio::io_context& io, std::chrono::steady_clock::duration interval,
                                ActiveNodeList& active,
                                const AdministratorSpecifiedNodeList& admin_specified,
                                platform::PeerBudget& budget, Membership& members) {
  // One responder for the registration and the browse: each reads every
  // packet on the link, so two would read each twice.
  auto responder = platform::DnsSdResponder::New(vorneth_config::MinerAddress());
  if (!responder.ok()) {
    platform::Fatal(1, fmt::format("Failed to initialize resolver: {}", responder.error().message));
  }
  auto presence = Register(io, interval, *responder);
  platform::Spawn(
      io, "discovery refresh", platform::TaskLife::LifeLong,
      refreshTask(interval, active, admin_specified, budget, std::move(*responder), members));
  return presence;
}

}  // namespace discovery
