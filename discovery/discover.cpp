#include "discovery/discover.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <optional>
#include <set>

#include "discovery/ping_linux.hpp"
#include "discovery/register.hpp"
#include "discovery/tools.hpp"
#include "platform/await.hpp"
#include "platform/dns-sd.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/spawn.hpp"
#include "vorneth_config/mining.hpp"

namespace discovery {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using EntryChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, platform::DnsSdEntry)>;

// A test that found no free turn asks the budget again at this interval.
constexpr auto kTurnPoll = std::chrono::milliseconds(20);

// Pings of one pass start this far apart, and all of them within the first
// half of the pass: on a link of many nodes whose passes run in step, a pass
// that started every ping at once made a burst of process starts on every
// machine of the link at the same moment.
constexpr auto kPingSpacing = std::chrono::milliseconds(100);

// A discovered peer whose address records lapsed less than this long before
// the pass's end still counts as announced there. Avahi drops a refresh that it
// has scheduled whenever it hears another host ask the same question, even when
// that question carried the answer as known, so that the owner stays silent; on
// a link of many nodes whose lookups ask again at the same moments, the
// records of a peer that is up can lapse for a moment. A peer killed without a
// goodbye lapses the same way and stays lapsed: kept at most this much longer,
// its records gone kDnsSdAddressLifetime after its last answer, it is still off
// every list at the end of the second pass after it went silent. A goodbye ends
// at once.
constexpr auto kLapseForgiven = std::chrono::seconds(5);

// A time already past doesn't delay the caller, so a test whose slot has gone by starts at once.
asio::awaitable<void> sleepUntil(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(platform::kNoThrow);
}

// Both arguments are taken by value, so the task keeps the pass and the channel alive until the
// channel is closed.
asio::awaitable<void> consumer(std::shared_ptr<DiscoveryPass> pass,
                               std::shared_ptr<EntryChannel> entries) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, entry] = co_await entries->async_receive(platform::kNoThrow);
    if (error) co_return;  // closed at the end of the browse
    pass->HandleEntry(executor, entry);
  }
}

}  // namespace

// Each call takes the next number n, so tests running at the same time get successive slots. In a
// 10 s pass the spacing is min(100 ms, 10 s / 100) = 100 ms: test 7 may start at 0.7 s, and every
// test from number 50 on at 5 s. In a 1 s pass the spacing shrinks to 10 ms and the cap is 500 ms.
Clock::time_point DiscoveryPass::pingSlot() {
  const auto length = deadline_ - started_;
  const auto spacing = std::min<Clock::duration>(kPingSpacing, length / 100);
  const auto n = pings_paced_.fetch_add(1);
  return started_ + std::min<Clock::duration>(n * spacing, length / 2);
}

// The strings are references, so the caller must keep them alive until this finishes; both callers
// await it with strings held in their own coroutine frames.
asio::awaitable<bool> DiscoveryPass::pingInTurn(const std::string& host,
                                                const std::string& charged_to) {
  co_await sleepUntil(pingSlot());
  std::optional<platform::PeerBudget::Charge> turn;
  for (;;) {
    // A test whose pass is over starts no ping, even when a turn is free.
    if (Clock::now() >= deadline_) co_return false;
    if ((turn = budget_.Take(platform::PeerCost::Pings, charged_to))) break;
    co_await sleepUntil(Clock::now() + kTurnPoll);
  }
  auto reached = co_await ping(host, deadline_);
  // The turn is held for exactly as long as the ping runs and is given back here for a waiting
  // test. A test that got no turn has already returned, so it isn't counted as a failed ping
  // below.
  turn.reset();
  if (!reached.ok() && pings_failed_) pings_failed_->Add();
  co_return reached.ok();
}

void DiscoveryPass::TestAdministratorSpecified(const asio::any_io_executor& executor,
                                               std::string host) {
  platform::Spawn(executor, "ping test", platform::TaskLife::Short,
                  testAdministratorSpecified(shared_from_this(), std::move(host)));
}

asio::awaitable<void> DiscoveryPass::testAdministratorSpecified(std::shared_ptr<DiscoveryPass> pass,
                                                                std::string admin_specified) {
  // The monitor API refuses this machine's addresses, so this means the machine
  // gained the address after the host was added.
  auto ip = platform::ParseIP(admin_specified);
  // A host that doesn't parse as an IP address, such as a host name, skips this check and goes on
  // to the ping.
  if (ip && pass->isLocal(*ip)) {
    platform::Fatal(1,
                    fmt::format("用户指定的节点 <{}> 是本机 IP, 本该在 HTTP 端就被过滤掉才对啊.\n",
                                admin_specified));
  }
  if (!co_await pass->pingInTurn(admin_specified, admin_specified)) co_return;
  // Locked only after the last co_await, so the mutex is never held while the coroutine is
  // suspended.
  std::lock_guard lock(pass->hosts_list_lock_);
  pass->hosts_.push_back({admin_specified, ""});
  platform::Logf("[Monitor] 用户指定节点 <{}> 是可 ping 通的\n",
                 platform::Escaped{admin_specified});
}

bool DiscoveryPass::isLocal(const boost::asio::ip::address& ip) {
  // Tests and the consumer may get here concurrently: the first caller reads the interfaces while
  // the others wait. The list doesn't change afterwards, so it is read without a lock.
  std::call_once(local_addresses_read_, [this] { local_addresses_ = localAddresses(); });
  return isLocalIP(ip, local_addresses_);
}

void DiscoveryPass::HandleEntry(const asio::any_io_executor& executor,
                                const platform::DnsSdEntry& entry) {
  if (entry.Instance == vorneth_config::MinerAddress()) return;  // this node's own registration
  // One flag per call, shared by the tests of this entry's addresses. The same entry delivered
  // again gets a new flag, and an address that is listed twice as a result is dropped in
  // HostsStillAnnounced.
  auto has_been_added = std::make_shared<std::atomic<bool>>(false);
  for (const auto& ip : entry.IPv4) {
    if (isLocal(ip)) continue;
    platform::Spawn(
        executor, "ping test", platform::TaskLife::Short,
        testDiscovered(shared_from_this(), has_been_added, entry.Instance, ip.to_string()));
  }
}

asio::awaitable<void> DiscoveryPass::testDiscovered(
    std::shared_ptr<DiscoveryPass> pass, std::shared_ptr<std::atomic<bool>> has_been_added,
    std::string instance, std::string host) {
  // Only a shortcut: the exchange below picks the one winner of the entry.
  if (has_been_added->load()) co_return;
  // Charged to the instance, so the addresses of one entry share a single peer's allowance of
  // pings.
  if (!co_await pass->pingInTurn(host, instance)) co_return;
  bool expected = false;
  // Two addresses of one entry can both answer; only the test that turns the flag from false to
  // true adds its host.
  if (!has_been_added->compare_exchange_strong(expected, true)) co_return;
  std::lock_guard lock(pass->hosts_list_lock_);
  pass->hosts_.push_back({host, std::move(instance)});
  platform::Logf("[ DNS-SD] 已发现 {}\n", host);
}

std::vector<std::string> DiscoveryPass::Hosts() const {
  std::lock_guard lock(hosts_list_lock_);
  std::vector<std::string> hosts;
  for (const Found& found : hosts_) hosts.push_back(found.host);
  return hosts;
}

std::vector<std::string> DiscoveryPass::HostsStillAnnounced(
    const std::vector<platform::DnsSdEntry>& entries, std::vector<Sighting>* sightings) const {
  // The entry that still announces the host, if any.
  auto announcing = [&](const Found& found) {
    // The instance and the address must both match. Addresses are compared as text, which works
    // because the tested host came from the same to_string().
    return std::find_if(entries.begin(), entries.end(), [&](const platform::DnsSdEntry& entry) {
      return entry.Instance == found.instance &&
             std::any_of(entry.IPv4.begin(), entry.IPv4.end(),
                         [&](const auto& ip) { return ip.to_string() == found.host; });
    });
  };
  std::lock_guard lock(hosts_list_lock_);
  std::vector<std::string> hosts;
  std::set<std::string> discovered;
  for (const Found& found : hosts_) {
    Sighting sighting{found.instance, {found.host}};
    if (!found.instance.empty()) {  // else administrator-specified
      auto entry = announcing(found);
      if (entry == entries.end()) continue;
      if (!discovered.insert(found.host).second) continue;
      sighting.Addresses.clear();
      for (const auto& ip : entry->IPv4) sighting.Addresses.push_back(ip.to_string());
    }
    hosts.push_back(found.host);
    // Appended in step with hosts, so both lists keep the same order.
    if (sightings != nullptr) sightings->push_back(std::move(sighting));
  }
  return hosts;
}

std::unique_ptr<platform::DnsSdBrowser> StartBrowse(
    std::shared_ptr<platform::DnsSdResponder> responder) {
  auto created =
      responder ? platform::DnsSdBrowser::New(std::move(responder)) : platform::DnsSdBrowser::New();
  if (!created.ok())
    platform::Fatal(1, fmt::format("Failed to initialize resolver: {}", created.error().message));
  auto browsing = (*created)->Browse(kServiceType, kServiceDomain);
  if (!browsing.ok())
    platform::Fatal(1, fmt::format("Failed to browse: {}", browsing.error().message));
  return std::move(*created);
}

asio::awaitable<std::vector<std::string>> FindAllActive(
    Clock::duration timeout, const AdministratorSpecifiedNodeList& admin_specified,
    std::unique_ptr<platform::DnsSdBrowser>& browser, platform::PeerBudget& budget,
    platform::Counter* pings_failed, std::vector<Sighting>* sightings) {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + timeout;
  auto pass = std::make_shared<DiscoveryPass>(deadline, budget, pings_failed);
  for (std::string& host : admin_specified.List()) {
    pass->TestAdministratorSpecified(executor, std::move(host));
  }

  // The browser's thread hands entries over without waiting for the consumer.
  auto entries = std::make_shared<EntryChannel>(executor, 0);
  platform::Spawn(executor, "browse consumer", platform::TaskLife::Short, consumer(pass, entries));

  if (browser == nullptr) browser = StartBrowse(nullptr);
  auto watch = browser->WatchEntries([entries](platform::DnsSdEntry entry) {
    entries->async_send(boost::system::error_code{}, std::move(entry), asio::detached);
  });

  co_await sleepUntil(deadline);
  watch.reset();
  std::vector<std::string> found =
      pass->HostsStillAnnounced(browser->Entries(kLapseForgiven), sightings);
  entries->close();
  co_return found;
}

}  // namespace discovery
