// One discovery pass over loopback: 127.0.0.2 and 127.0.0.3 answer ping but are
// not addresses of the machine (only 127.0.0.1 is), so they stand in for peers.
#include "discovery/discover.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "discovery/peers.hpp"
#include "discovery/tools.hpp"
#include "platform/dns-sd.hpp"
#include "tests/validator/exchange-support.hpp"
#include "vorneth_config/mining.hpp"
#include "vorneth_config/peer-limits.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using std::chrono::seconds;
using testing_support::Eventually;
using testing_support::TestLoop;

// The pings' budget, kept for the process like a node's: tests still running
// after a test ends are charged to it.
platform::PeerBudget& budget() {
  static auto* kept = new platform::PeerBudget(vorneth_config::kPeerLimits);
  return *kept;
}

std::shared_ptr<discovery::DiscoveryPass> newPass() {
  return std::make_shared<discovery::DiscoveryPass>(std::chrono::steady_clock::now() + seconds(5),
                                                    budget());
}

address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

TEST(DiscoveryPass, AnEntryAddsOnlyItsFirstReachableAddress) {
  testing_support::LogCapture log;
  auto pass = newPass();
  pass->HandleEntry(TestLoop().get_executor(), {"peer-1", {v4("127.0.0.2"), v4("127.0.0.3")}});
  ASSERT_TRUE(log.WaitFor("已发现"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the other test ends meanwhile
  auto hosts = pass->Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_TRUE(hosts[0] == "127.0.0.2" || hosts[0] == "127.0.0.3") << hosts[0];
  EXPECT_NE(log.Text().find("[ DNS-SD] 已发现 " + hosts[0] + "\n"), std::string::npos);
}

TEST(DiscoveryPass, SkipsItsOwnInstanceAndTheMachinesAddresses) {
  auto pass = newPass();
  auto executor = TestLoop().get_executor();
  pass->HandleEntry(executor, {vorneth_config::MinerAddress(), {v4("127.0.0.2")}});
  pass->HandleEntry(executor, {"peer-local", {v4("127.0.0.1")}});
  pass->HandleEntry(executor, {"peer-no-ipv4", {}});
  pass->HandleEntry(executor, {"peer-2", {v4("127.0.0.1"), v4("127.0.0.3")}});
  ASSERT_TRUE(Eventually([&] { return !pass->Hosts().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(pass->Hosts(), std::vector<std::string>{"127.0.0.3"});
}

TEST(DiscoveryPass, AdministratorSpecifiedHostsAreTestedAsWritten) {
  testing_support::LogCapture log;
  auto pass = newPass();
  auto executor = TestLoop().get_executor();
  for (const char* host : {"localhost", "no-such-host.invalid", "192.0.2.1", "127.0.0.2"}) {
    pass->TestAdministratorSpecified(executor, host);
  }
  ASSERT_TRUE(Eventually([&] { return pass->Hosts().size() == 2; }));
  auto hosts = pass->Hosts();
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.2", "localhost"}));
  EXPECT_NE(log.Text().find("[Monitor] 用户指定节点 <localhost> 是可 ping 通的\n"),
            std::string::npos);
}

TEST(DiscoveryPass, AnAdministratorSpecifiedAddressOfThisMachineEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    EXPECT_EXIT(
        {
          newPass()->TestAdministratorSpecified(TestLoop().get_executor(), host);
          std::this_thread::sleep_for(seconds(5));
        },
        testing::ExitedWithCode(1),
        std::string("用户指定的节点 <") + host + "> 是本机 IP, 本该在 HTTP 端就被过滤掉才对啊.")
        << host;
  }
}

// At the deadline a discovered host counts only while its entry still holds the
// tested address, and once however many entries have it; administrator-specified
// hosts do not depend on DNS-SD.
TEST(DiscoveryPass, AtTheDeadlineKeepsOnlyHostsStillAnnounced) {
  auto pass = newPass();
  auto executor = TestLoop().get_executor();
  pass->TestAdministratorSpecified(executor, "127.0.0.2");
  pass->TestAdministratorSpecified(executor, "127.0.0.3");
  pass->HandleEntry(executor, {"peer-1", {v4("127.0.0.3")}});
  ASSERT_TRUE(Eventually([&] { return pass->Hosts().size() == 3; }));
  // The same node again under a new instance name, its old one still cached.
  pass->HandleEntry(executor, {"peer-1-again", {v4("127.0.0.3")}});
  ASSERT_TRUE(Eventually([&] { return pass->Hosts().size() == 4; }));

  struct Case {
    const char* what;
    std::vector<platform::DnsSdEntry> announced;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"still announced",
       {{"peer-1", {v4("127.0.0.4"), v4("127.0.0.3")}}},
       {"127.0.0.2", "127.0.0.3", "127.0.0.3"}},
      {"both instances announced",
       {{"peer-1", {v4("127.0.0.3")}}, {"peer-1-again", {v4("127.0.0.3")}}},
       {"127.0.0.2", "127.0.0.3", "127.0.0.3"}},
      {"only the new instance announced",
       {{"peer-1-again", {v4("127.0.0.3")}}},
       {"127.0.0.2", "127.0.0.3", "127.0.0.3"}},
      {"entries gone", {}, {"127.0.0.2", "127.0.0.3"}},
      {"another instance now has the address",
       {{"peer-9", {v4("127.0.0.3")}}},
       {"127.0.0.2", "127.0.0.3"}},
      {"entry moved to another address",
       {{"peer-1", {v4("127.0.0.5")}}, {"peer-1-again", {v4("127.0.0.5")}}},
       {"127.0.0.2", "127.0.0.3"}},
  };
  for (const auto& c : cases) {
    auto hosts = pass->HostsStillAnnounced(c.announced);
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, c.want) << c.what;
  }
}

// A `ping` of the given shell script, first on the search path while it lives.
class FakePing {
 public:
  explicit FakePing(const char* script_body) : saved_path_(getenv("PATH")) {
    char dir_template[] = "/tmp/fake-ping-XXXXXX";
    dir_ = mkdtemp(dir_template);
    std::string script = dir_ + "/ping";
    std::FILE* file = std::fopen(script.c_str(), "w");
    std::fputs(script_body, file);
    std::fclose(file);
    chmod(script.c_str(), 0755);
    setenv("PATH", (dir_ + ":" + saved_path_).c_str(), 1);
  }
  ~FakePing() {
    setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string saved_path_;
  std::string dir_;
};

// Answers for 127.0.0.2 only, and for any other host waits longer than any pass.
constexpr const char* kSlowPing =
    "#!/bin/sh\ncase \"$4\" in 127.0.0.2) exit 0;; esac\nexec sleep 60\n";

// An entry with more addresses than the node has pings holds only its own
// share of them, and what is still running at the deadline is ended.
TEST(DiscoveryPass, AnEntryOfManyDeadAddressesHoldsOnlyItsShareOfPings) {
  FakePing slow_ping(kSlowPing);
  const auto deadline = std::chrono::steady_clock::now() + seconds(2);
  auto pass = std::make_shared<discovery::DiscoveryPass>(deadline, budget());
  auto executor = TestLoop().get_executor();
  std::vector<address_v4> crowd;
  for (int i = 1; i <= 200; ++i)
    crowd.push_back(v4(fmt::format("10.99.{}.{}", i / 250, i % 250 + 1).c_str()));
  pass->HandleEntry(executor, {"crowd", crowd});
  pass->HandleEntry(executor, {"peer-1", {v4("127.0.0.2")}});
  uint64_t most = 0;
  bool listed = Eventually([&] {
    most = std::max(most, budget().InUse(platform::PeerCost::Pings, "crowd"));
    return pass->Hosts() == std::vector<std::string>{"127.0.0.2"};
  });
  EXPECT_TRUE(listed);
  EXPECT_LE(most, vorneth_config::kPingsPerPeer);
  // The crowd's pings outlive the pass's deadline only briefly, and none
  // starts after it (so that PATH is read by none while it is put back).
  std::this_thread::sleep_until(deadline + std::chrono::milliseconds(50));
  EXPECT_TRUE(Eventually([&] { return budget().InUse(platform::PeerCost::Pings) == 0; },
                         std::chrono::seconds(5)));
}

// The pings of a pass start spread over its first half, not all at once, and
// every host reached is still listed.
TEST(DiscoveryPass, SpreadsTheStartsOfItsPings) {
  // Answers at once, after noting when it started (nanoseconds) in its directory.
  FakePing noting_ping("#!/bin/sh\ndate +%s%N >> \"$(dirname \"$0\")/starts\"\nexit 0\n");
  const auto length = seconds(2);  // pings 20 ms apart, all within 1 s
  const auto deadline = std::chrono::steady_clock::now() + length;
  auto pass = std::make_shared<discovery::DiscoveryPass>(deadline, budget());
  auto executor = TestLoop().get_executor();
  constexpr int kPeers = 10;
  for (int i = 0; i < kPeers; ++i) {
    pass->HandleEntry(executor,
                      {fmt::format("peer-{}", i), {v4(fmt::format("127.0.0.{}", i + 2).c_str())}});
  }
  ASSERT_TRUE(Eventually([&] { return pass->Hosts().size() == kPeers; }));
  // No ping reads PATH once the pass is over.
  std::this_thread::sleep_until(deadline + std::chrono::milliseconds(50));

  std::vector<int64_t> starts;
  std::FILE* file = std::fopen((noting_ping.Dir() + "/starts").c_str(), "r");
  ASSERT_NE(file, nullptr);
  for (long long ns = 0; std::fscanf(file, "%lld", &ns) == 1;) starts.push_back(ns);
  std::fclose(file);
  ASSERT_EQ(starts.size(), size_t{kPeers});
  std::sort(starts.begin(), starts.end());
  // Nine gaps of 20 ms; a pass that starts them all at once has them within a
  // few milliseconds.
  EXPECT_GE(starts.back() - starts.front(), 150'000'000) << "first and last start too close";
}

std::vector<std::string> findAllActive(
    std::chrono::steady_clock::duration timeout,
    const discovery::AdministratorSpecifiedNodeList& admin_specified) {
  std::unique_ptr<platform::DnsSdBrowser> browser;
  return asio::co_spawn(TestLoop(),
                        discovery::FindAllActive(timeout, admin_specified, browser, budget()),
                        asio::use_future)
      .get();
}

TEST(FindAllActive, ReturnsTheReachableHostsAtTheDeadline) {
  if (!discovery::getMulticastNetworkInterfaces().empty()) {
    GTEST_SKIP() << "browses on every interface: run in a network namespace with only loopback";
  }
  discovery::AdministratorSpecifiedNodeList admin_specified;
  admin_specified.Add({"localhost", "127.0.0.2"});
  auto began = std::chrono::steady_clock::now();
  auto hosts = findAllActive(seconds(1), admin_specified);
  EXPECT_GE(std::chrono::steady_clock::now() - began, seconds(1));
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.2", "localhost"}));
}

TEST(FindAllActive, EndsTheProcessWhenTheMdnsPortIsNotShared) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context io;
        asio::ip::udp::socket holder(io, {address_v4::any(), 5353});  // no address reuse
        findAllActive(seconds(1), discovery::AdministratorSpecifiedNodeList());
      },
      testing::ExitedWithCode(1),
      "Failed to initialize resolver: No suitable network protocol available");
}

}  // namespace
