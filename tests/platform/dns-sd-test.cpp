// The embedded responder and browser over loopback: a registration is found by
// a browser of the same process, which then answers later watches from its cache
// and forgets the registration on its goodbye, also when the browse shares the
// registration's responder; once it has an instance's host name it asks the
// link nothing more about the instance's service records; an instance whose
// address lapsed unanswered is still listed for as long as asked; neither
// starts when UDP port 5353 is held by a socket that does not share it.
#include "platform/dns-sd.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

bool listed(platform::DnsSdBrowser& browser, const std::string& instance,
            std::chrono::steady_clock::duration lapsed_within = {}) {
  auto entries = browser.Entries(lapsed_within);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& entry) { return entry.Instance == instance; });
}

// Withdraws `registration` and ends it once its goodbye packets are out.
void withdraw(std::unique_ptr<platform::DnsSdRegistration> registration) {
  registration->Withdraw();
  std::this_thread::sleep_for(platform::kDnsSdGoodbyeTime);
}

// Whether `browser` stops listing `instance` within 5 s.
bool goneWithin5s(platform::DnsSdBrowser& browser, const std::string& instance,
                  std::chrono::steady_clock::duration lapsed_within = {}) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listed(browser, instance, lapsed_within) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !listed(browser, instance, lapsed_within);
}

// Another responder of the link, written by hand: it announces an instance of
// the nodes' service on loopback (its address 127.0.0.1, the address record
// living `address_ttl` seconds) and never answers a question, as a peer whose
// process was killed after it had announced itself; or it says goodbye.
class HandMadeResponder {
 public:
  HandMadeResponder() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    unsigned char ttl = 255;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_port = htons(5353);
    ready_ = bind(fd_, reinterpret_cast<sockaddr*>(&port), sizeof port) == 0;
  }
  ~HandMadeResponder() { close(fd_); }
  bool Ready() const { return ready_; }

  void Announce(const std::string& instance, uint32_t address_ttl) {
    send(instance, 4500, 120, address_ttl);
  }
  void SayGoodbye(const std::string& instance) { send(instance, 0, 0, 0); }

 private:
  using Bytes = std::vector<unsigned char>;
  static void put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
  }
  static void putName(Bytes& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = std::min(name.find('.', start), name.size());
      out.push_back(static_cast<unsigned char>(dot - start));
      out.insert(out.end(), name.begin() + long(start), name.begin() + long(dot));
      start = dot + 1;
    }
    out.push_back(0);
  }
  static void putRecord(Bytes& out, const std::string& name, unsigned type, bool unique,
                        uint32_t ttl, const Bytes& data) {
    putName(out, name);
    put16(out, type);
    put16(out, unique ? 0x8001 : 0x0001);  // class IN, with the cache-flush bit for own names
    put16(out, ttl >> 16);
    put16(out, ttl & 0xFFFF);
    put16(out, unsigned(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }

  void send(const std::string& instance, uint32_t ptr_ttl, uint32_t srv_ttl, uint32_t a_ttl) {
    const std::string service = std::string(kType) + ".local";
    const std::string host = instance + ".local";
    Bytes packet;
    put16(packet, 0);
    put16(packet, 0x8400);  // an authoritative answer
    for (unsigned count : {0u, 3u, 0u, 0u}) put16(packet, count);
    Bytes ptr;
    putName(ptr, instance + "." + service);
    putRecord(packet, service, 12, false, ptr_ttl, ptr);
    Bytes srv;
    for (unsigned field : {0u, 0u, 56781u}) put16(srv, field);
    putName(srv, host);
    putRecord(packet, instance + "." + service, 33, true, srv_ttl, srv);
    putRecord(packet, host, 1, true, a_ttl, {127, 0, 0, 1});
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }

  int fd_ = -1;
  bool ready_ = false;
};

// The record types asked for by the mDNS queries on loopback: a socket of its
// own on the port, in the group, as every responder of the link has.
class QuestionsHeard {
 public:
  QuestionsHeard() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    ip_mreq group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ready_ = bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
             setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
  }
  ~QuestionsHeard() { close(fd_); }
  bool Ready() const { return ready_; }

  // Drops what was heard so far.
  void Forget() {
    unsigned char packet[9000];
    while (recv(fd_, packet, sizeof packet, MSG_DONTWAIT) > 0) {
    }
  }

  // The types of the questions of the queries heard for `span`.
  std::multiset<uint16_t> For(std::chrono::milliseconds span) {
    std::multiset<uint16_t> types;
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return types;
      pollfd readable{fd_, POLLIN, 0};
      if (poll(&readable, 1, int(left.count())) <= 0) continue;
      unsigned char packet[9000];
      ssize_t size = recv(fd_, packet, sizeof packet, 0);
      if (size < 12 || (packet[2] & 0x80) != 0) continue;  // not a query
      size_t at = 12;
      for (unsigned n = (packet[4] << 8) | packet[5]; n > 0 && at < size_t(size); --n) {
        while (at < size_t(size) && packet[at] != 0 && (packet[at] & 0xC0) != 0xC0) {
          at += 1 + packet[at];
        }
        at += at < size_t(size) && packet[at] != 0 ? 2 : 1;  // a pointer, or the root
        if (at + 4 > size_t(size)) break;
        types.insert(uint16_t((packet[at] << 8) | packet[at + 1]));
        at += 4;
      }
    }
  }

 private:
  int fd_ = -1;
  bool ready_ = false;
};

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
// as a goodbye, once, with the addresses it had.
TEST(DnsSd, AGoodbyeIsReportedWithTheAddressesItHad) {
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

  auto registration =
      platform::DnsSdRegistration::New("dns-sd-test-6", kType, "local.", 56781, {loopback()});
  ASSERT_TRUE(registration.ok()) << registration.error().message;
  ASSERT_TRUE(watchFor(**browser, "dns-sd-test-6").has_value());
  {
    std::lock_guard held(lock);
    EXPECT_TRUE(goodbyes.empty());
  }

  withdraw(std::move(*registration));
  EXPECT_TRUE(goneWithin5s(**browser, "dns-sd-test-6"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard held(lock);
  ASSERT_EQ(goodbyes.size(), 1u);
  EXPECT_EQ(goodbyes[0].Instance, "dns-sd-test-6");
  EXPECT_EQ(goodbyes[0].IPv4, std::vector<address_v4>{address_v4::loopback()});
}

// Once a browse has an instance's host name, it asks the link only for the
// announcements and the host's addresses, never again for the service and text
// records: on a link of many nodes started together, every node's lookups ask
// again at the same moments (1, 3, 7 … 127 s after they opened), and those
// records' questions with their known answers made bursts that overflowed the
// receivers' sockets, which then missed the answers that kept addresses fresh.
TEST(DnsSd, AFoundInstanceIsNotAskedForItsServiceRecordsAgain) {
  if (!discovery::getMulticastNetworkInterfaces().empty()) {
    GTEST_SKIP() << "browses on every interface: run in a network namespace with only loopback";
  }
  QuestionsHeard heard;
  ASSERT_TRUE(heard.Ready());
  auto registration =
      platform::DnsSdRegistration::New("dns-sd-test-7", kType, "local.", 56781, {loopback()});
  ASSERT_TRUE(registration.ok()) << registration.error().message;
  auto browser = platform::DnsSdBrowser::New();
  ASSERT_TRUE(browser.ok()) << browser.error().message;
  ASSERT_TRUE((*browser)->Browse(kType, "local.").ok());
  ASSERT_TRUE(watchFor(**browser, "dns-sd-test-7").has_value());

  // The lookups opened on the announcement ask again about 1 and 3 s later.
  heard.Forget();
  auto types = heard.For(std::chrono::milliseconds(4000));
  constexpr uint16_t kA = 1, kTxt = 16, kSrv = 33;
  EXPECT_GT(types.count(kA), 0u) << "the host's addresses were not asked for: nothing heard?";
  EXPECT_EQ(types.count(kSrv), 0u);
  EXPECT_EQ(types.count(kTxt), 0u);
  EXPECT_TRUE(listed(**browser, "dns-sd-test-7"));
}

// A peer that goes silent without a goodbye: its short-lived address record
// lapses while its announcement stays. Entries() leaves it out at once; asked
// with a lapse window, the browser lists it with the address that it had until
// the window has passed. One that leaves with a goodbye is never listed so.
TEST(DnsSd, ALapsedInstanceIsListedForTheWindowAskedAndAGoodbyeNever) {
  if (!discovery::getMulticastNetworkInterfaces().empty()) {
    GTEST_SKIP() << "browses on every interface: run in a network namespace with only loopback";
  }
  HandMadeResponder link;
  ASSERT_TRUE(link.Ready());
  auto browser = platform::DnsSdBrowser::New();
  ASSERT_TRUE(browser.ok()) << browser.error().message;
  ASSERT_TRUE((*browser)->Browse(kType, "local.").ok());
  link.Announce("dns-sd-test-8", 2);
  link.Announce("dns-sd-test-9", 120);
  ASSERT_TRUE(watchFor(**browser, "dns-sd-test-8").has_value());
  ASSERT_TRUE(watchFor(**browser, "dns-sd-test-9").has_value());

  constexpr auto kWindow = std::chrono::seconds(4);
  ASSERT_TRUE(goneWithin5s(**browser, "dns-sd-test-8")) << "its address record did not lapse";
  const auto lapsed = std::chrono::steady_clock::now();
  link.SayGoodbye("dns-sd-test-9");
  EXPECT_TRUE(goneWithin5s(**browser, "dns-sd-test-9", kWindow)) << "a goodbye counted as lapsed";

  auto held = (*browser)->Entries(kWindow);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Instance, "dns-sd-test-8");
  EXPECT_EQ(held[0].IPv4, std::vector<address_v4>{address_v4::loopback()});
  EXPECT_FALSE(listed(**browser, "dns-sd-test-8"));

  std::this_thread::sleep_until(lapsed + kWindow + std::chrono::milliseconds(300));
  EXPECT_FALSE(listed(**browser, "dns-sd-test-8", kWindow));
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
