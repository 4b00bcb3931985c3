// The embedded responder and browser over loopback: a registration is found by
// a browser of the same process, which then answers later watches from its cache
// and forgets the registration on its goodbye, also when the browse shares the
// registration's responder; neither starts when UDP port 5353 is held by a
// socket that does not share it.
#include "platform/dns-sd.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "discovery/tools.hpp"

namespace {

using boost::asio::ip::address_v4;

constexpr const char* kType = "_pelvorVorneth._tcp";

platform::DnsSdInterface loopback() {
  return {static_cast<int>(if_nametoindex("lo")), "lo", {address_v4::loopback()}};
}

// The first `instance` entry that `browser` hands a new watch, within 5 s.
std::optional<platform::DnsSdEntry> watchFor(platform::DnsSdBrowser& browser,
                                             const std::string& instance) {
  std::promise<platform::DnsSdEntry> found;
  auto watch =
      browser.WatchEntries([&found, &instance, done = false](platform::DnsSdEntry entry) mutable {
        if (done || entry.Instance != instance) return;
        done = true;
        found.set_value(std::move(entry));
      });
  auto entry = found.get_future();
  if (entry.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return entry.get();
}

bool listed(platform::DnsSdBrowser& browser, const std::string& instance) {
  auto entries = browser.Entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& entry) { return entry.Instance == instance; });
}

// Withdraws `registration` and ends it once its goodbye packets are out.
void withdraw(std::unique_ptr<platform::DnsSdRegistration> registration) {
  registration->Withdraw();
  std::this_thread::sleep_for(platform::kDnsSdGoodbyeTime);
}

// Whether `browser` stops listing `instance` within 5 s.
bool goneWithin5s(platform::DnsSdBrowser& browser, const std::string& instance) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listed(browser, instance) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !listed(browser, instance);
}

TEST(DnsSd, BrowserFollowsARegistrationUntilItsGoodbye) {
  if (!discovery::getMulticastNetworkInterfaces().empty()) {
    GTEST_SKIP() << "browses on every interface: run in a network namespace with only loopback";
  }
  auto registration =
      platform::DnsSdRegistration::New("dns-sd-test-1", kType, "local.", 56781, {loopback()});
  ASSERT_TRUE(registration.ok()) << registration.error().message;
  auto browser = platform::DnsSdBrowser::New();
  ASSERT_TRUE(browser.ok()) << browser.error().message;
  ASSERT_TRUE((*browser)->Browse(kType, "local.").ok());

  auto first = watchFor(**browser, "dns-sd-test-1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->IPv4, std::vector<address_v4>{address_v4::loopback()});
  // A later watch is answered from what the browser holds, without waiting.
  auto began = std::chrono::steady_clock::now();
  auto again = watchFor(**browser, "dns-sd-test-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
  EXPECT_TRUE(listed(**browser, "dns-sd-test-1"));

  withdraw(std::move(*registration));
  EXPECT_TRUE(goneWithin5s(**browser, "dns-sd-test-1")) << "still listed 5 s after its goodbye";
}

// The node's arrangement: its registration and its browse on one responder.
// The browse finds another stack's registration and its own, follows the
// other's goodbye, and the responder takes no second registration.
TEST(DnsSd, ARegistrationAndABrowseShareOneResponder) {
  if (!discovery::getMulticastNetworkInterfaces().empty()) {
    GTEST_SKIP() << "browses on every interface: run in a network namespace with only loopback";
  }
  auto responder = platform::DnsSdResponder::New("dns-sd-test-3");
  ASSERT_TRUE(responder.ok()) << responder.error().message;
  auto own = platform::DnsSdRegistration::New(*responder, "dns-sd-test-3", kType, "local.", 56781,
                                              {loopback()});
  ASSERT_TRUE(own.ok()) << own.error().message;
  auto second = platform::DnsSdRegistration::New(*responder, "dns-sd-test-5", kType, "local.",
                                                 56781, {loopback()});
  EXPECT_FALSE(second.ok());
  auto browser = platform::DnsSdBrowser::New(*responder);
  ASSERT_TRUE(browser.ok()) << browser.error().message;
  ASSERT_TRUE((*browser)->Browse(kType, "local.").ok());
  auto other =
      platform::DnsSdRegistration::New("dns-sd-test-4", kType, "local.", 56781, {loopback()});
  ASSERT_TRUE(other.ok()) << other.error().message;

  for (const char* instance : {"dns-sd-test-3", "dns-sd-test-4"}) {
    auto entry = watchFor(**browser, instance);
    ASSERT_TRUE(entry.has_value()) << instance;
    EXPECT_EQ(entry->IPv4, std::vector<address_v4>{address_v4::loopback()}) << instance;
  }

  withdraw(std::move(*other));
  EXPECT_TRUE(goneWithin5s(**browser, "dns-sd-test-4")) << "still listed 5 s after its goodbye";
  EXPECT_TRUE(listed(**browser, "dns-sd-test-3"));
}

// What a peer's membership rests on: a registration that withdraws is reported
// as a goodbye, with the addresses it had; one whose addresses change is not.
TEST(DnsSd, AGoodbyeIsReportedAndAnAddressChangeIsNot) {
  if (!discovery::getMulticastNetworkInterfaces().empty()) {
    GTEST_SKIP() << "browses on every interface: run in a network namespace with only loopback";
  }
  auto browser = platform::DnsSdBrowser::New();
  ASSERT_TRUE(browser.ok()) << browser.error().message;
  ASSERT_TRUE((*browser)->Browse(kType, "local.").ok());
  std::mutex lock;
  std::vector<platform::DnsSdEntry> goodbyes;
  auto watch = (*browser)->WatchGoodbyes([&](platform::DnsSdEntry entry) {
    std::lock_guard held(lock);
    goodbyes.push_back(std::move(entry));
  });
  auto goodbyesSoFar = [&] {
    std::lock_guard held(lock);
    return goodbyes;
  };

  auto registration =
      platform::DnsSdRegistration::New("dns-sd-test-6", kType, "local.", 56781, {loopback()});
  ASSERT_TRUE(registration.ok()) << registration.error().message;
  ASSERT_TRUE(watchFor(**browser, "dns-sd-test-6").has_value());

  // Another address on the interface: the entry follows it, and nobody left.
  platform::DnsSdInterface more = loopback();
  more.IPv4.push_back(boost::asio::ip::make_address_v4("127.0.0.2"));
  ASSERT_TRUE((*registration)->UpdateAddresses({more}).ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto addressesOf = [&] {
    for (auto& entry : (*browser)->Entries()) {
      if (entry.Instance == "dns-sd-test-6") return entry.IPv4.size();
    }
    return size_t{0};
  };
  while (addressesOf() != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(addressesOf(), 2u);
  // Back to one: the old record's goodbye takes the address, not the entry.
  ASSERT_TRUE((*registration)->UpdateAddresses({loopback()}).ok());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(listed(**browser, "dns-sd-test-6"));
  EXPECT_TRUE(goodbyesSoFar().empty());

  withdraw(std::move(*registration));
  EXPECT_TRUE(goneWithin5s(**browser, "dns-sd-test-6"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto said = goodbyesSoFar();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].Instance, "dns-sd-test-6");
  EXPECT_EQ(said[0].IPv4, std::vector<address_v4>{address_v4::loopback()});
}

TEST(DnsSd, NeitherStartsWhenTheMdnsPortIsNotShared) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket holder(io, {address_v4::any(), 5353});  // no address reuse
  auto browser = platform::DnsSdBrowser::New();
  ASSERT_FALSE(browser.ok());
  EXPECT_EQ(browser.error().message, "No suitable network protocol available");
  auto registration =
      platform::DnsSdRegistration::New("dns-sd-test-2", kType, "local.", 56781, {loopback()});
  EXPECT_FALSE(registration.ok());
}

}  // namespace
