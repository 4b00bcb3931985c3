#include "discovery/start.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/discover.hpp"
#include "discovery/peers.hpp"
#include "discovery/register.hpp"
#include "platform/await.hpp"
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

// What the refresh task and the goodbye tasks, which run on strands of their
// own, share about the membership's log lines and file; the mutex guards it.
struct MembersRecord {
  std::mutex lock;
  bool failing = false;       // the last write of the file failed
  Membership::Counts logged;  // the counts that the log last told
};

// After a change of the membership: logs the counts when they changed, and
// writes the file when it changed, saying so once when writing starts to fail
// and once when it works again.
void recordMembers(Membership& members, MembersRecord& record) {
  std::lock_guard held(record.lock);
  Membership::Counts now = members.Count();
  if (now.active != record.logged.active || now.vanished != record.logged.vanished) {
    record.logged = now;
    platform::Logf("[ DNS-SD] 成员: {} 个活跃, {} 个失联 (仍计入出块节奏)\n", now.active,
                   now.vanished);
  }
  auto saved = members.Save(SecondsSinceEpoch());
  if (!saved.ok() && !record.failing) {
    platform::Logf("[ DNS-SD] 无法保存节点成员: {}\n", saved.error().message);
  } else if (saved.ok() && record.failing) {
    platform::Log("[ DNS-SD] 节点成员已能保存\n");
  }
  record.failing = !saved.ok();
}

// How long a peer that said goodbye has to come back before it counts as
// gone: a node that registers anew after an interface change is announced
// again within about two seconds of its goodbye.
constexpr auto kReturnGrace = std::chrono::seconds(4);

asio::awaitable<void> leftUnlessBack(Membership& members, platform::DnsSdBrowser& browser,
                                     Sighting goodbye, std::shared_ptr<MembersRecord> record) {
  co_await platform::SleepFor(kReturnGrace);
  for (const auto& entry : browser.Entries()) {
    if (entry.Instance == goodbye.Instance) co_return;
    for (const auto& ip : entry.IPv4) {
      if (std::find(goodbye.Addresses.begin(), goodbye.Addresses.end(), ip.to_string()) !=
          goodbye.Addresses.end()) {
        co_return;
      }
    }
  }
  if (!members.Left(goodbye)) co_return;
  platform::Logf("[ DNS-SD] 节点 {} ({}) 已离开\n", platform::Escaped{goodbye.Instance},
                 addressesText(goodbye.Addresses));
  recordMembers(members, *record);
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
  auto record = std::make_shared<MembersRecord>();
  record->logged = members.Count();
  // A peer that says goodbye stops counting at once, not at the end of the
  // pass; unless it is back within kReturnGrace, as a node that registers anew
  // after an interface change is.
  platform::DnsSdBrowser& browsing = *browser;
  auto goodbyes =
      browser->WatchGoodbyes([&members, &browsing, executor, record](platform::DnsSdEntry entry) {
        Sighting goodbye{std::move(entry.Instance), {}};
        for (const auto& ip : entry.IPv4) goodbye.Addresses.push_back(ip.to_string());
        platform::Spawn(executor, "goodbye", platform::TaskLife::Short,
                        leftUnlessBack(members, browsing, std::move(goodbye), record));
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
    recordMembers(members, *record);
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
