// The embedded responder and browser over loopback: a registration is found by
// a browser of the same process, and neither starts when UDP port 5353 is held
// by a socket that does not share it.
#include "platform/dns-sd.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>

#include "discovery/tools.hpp"

namespace {

using boost::asio::ip::address_v4;

constexpr const char* kType = "_pelvorVorneth._tcp";

platform::DnsSdInterface loopback() {
  return {static_cast<int>(if_nametoindex("lo")), "lo", {address_v4::loopback()}};
}

TEST(DnsSd, BrowserFindsARegistrationWithItsAddress) {
  if (!discovery::getMulticastNetworkInterfaces().empty()) {
    GTEST_SKIP() << "browses on every interface: run in a network namespace with only loopback";
  }
  auto registration =
      platform::DnsSdRegistration::New("dns-sd-test-1", kType, "local.", 56781, {loopback()});
  ASSERT_TRUE(registration.ok()) << registration.error().message;
  auto browser = platform::DnsSdBrowser::New();
  ASSERT_TRUE(browser.ok()) << browser.error().message;

  std::promise<platform::DnsSdEntry> found;
  ASSERT_TRUE((*browser)
                  ->Browse(kType, "local.",
                           [&found, done = false](platform::DnsSdEntry entry) mutable {
                             if (done || entry.Instance != "dns-sd-test-1") return;
                             done = true;
                             found.set_value(std::move(entry));
                           })
                  .ok());
  auto entry = found.get_future();
  ASSERT_EQ(entry.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(entry.get().IPv4, std::vector<address_v4>{address_v4::loopback()});
  browser->reset();
  (*registration)->Withdraw();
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
