#include "validator/propose.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blockchain/gob.hpp"
#include "blockchain/miner.hpp"
#include "discovery/peers.hpp"
#include "tests/support/chain-builder.hpp"
#include "tests/support/test-node.hpp"
#include "tests/validator/exchange-support.hpp"
#include "vorneth_config/endpoints.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;

// A peer's UDP port 56782 on its own loopback address.
class FakeReceiver {
 public:
  explicit FakeReceiver(const std::string& ip) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ip.find(':') != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(vorneth_config::kBlockAnnouncePort);
      inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
      length = sizeof(*v6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(vorneth_config::kBlockAnnouncePort);
      inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
      length = sizeof(*v4);
    }
    fd_ = socket(address.ss_family, SOCK_DGRAM, 0);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~FakeReceiver() { close(fd_); }

  bool Bound() const { return bound_; }

  // The next datagram, or nullopt when none arrives within two seconds; its
  // sender's address and port in `sender` when given.
  std::optional<std::string> Receive(std::string* sender = nullptr) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) return std::nullopt;
    std::string datagram(70000, '\0');
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    ssize_t n = recvfrom(fd_, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(n));
    if (sender != nullptr) *sender = AddressText(from);
    return datagram;
  }

  // "address port" of a socket address.
  static std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
      return fmt::format("{} {}", text, ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    return fmt::format("{} {}", text, ntohs(v4.sin_port));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Its label is longer than DNS allows, so the resolver refuses it at once,
// without sending a query anywhere.
const std::string kUnresolvable = std::string(70, 'x') + ".invalid";

TEST(ProposeTest, MinedHeadGoesToEveryActivePeer) {
  auto& io = testing_support::TestLoop();
  FakeReceiver first("127.0.0.2"), second("127.0.0.3"), v6("::1");
  ASSERT_TRUE(first.Bound() && second.Bound() && v6.Bound());
  cmd::Node& node = testing_support::KeptNode();
  // The broadcast address is refused (no route to it, or a socket without
  // SO_BROADCAST), as a connect to it would be: logged, and the peers after it
  // still reached.
  node.ActiveNodes.Publish({"127.0.0.2", kUnresolvable, "255.255.255.255", "::1", "127.0.0.3"});

  blockchain::Chain& chain = node.LocalChain;
  blockchain::TxPool& pool = node.LocalTxPool;
  pool.Add({{7, 0, "hello"}});
  testing_support::LogCapture log;
  blockchain::BuildBlockTryAppend(io, chain, pool, validator::MakeProposer(io, node.ActiveNodes));
  std::string want = blockchain::ToGob(*chain.Head());
  EXPECT_EQ(first.Receive(), want);
  EXPECT_EQ(second.Receive(), want);
  EXPECT_EQ(v6.Receive(), want);
  EXPECT_TRUE(log.WaitFor(
      fmt::format("[Propose] 无法连接到 {}: dial udp {}:56782: ", kUnresolvable, kUnresolvable)));
  EXPECT_THAT(log.Text(),
              HasSubstr(fmt::format("[Propose] 即将被广播的区块: size={}B\n", want.size())));
  EXPECT_THAT(log.Text(), HasSubstr("[Propose] 无法连接到 255.255.255.255: dial udp "
                                    "255.255.255.255:56782: "));
  EXPECT_THAT(log.Text(), Not(HasSubstr("无法连接到 127.0.0.")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("无法连接到 ::1")));
}

// A block mined on the event loop is announced within the miner's own
// handler: when that one handler has run, nothing is left queued on the loop
// for the announcement, and the datagram is on its way.
TEST(ProposeTest, AMinedHeadLeavesBeforeTheMinersHandlerReturns) {
  boost::asio::io_context io;
  FakeReceiver receiver("127.0.0.2");
  ASSERT_TRUE(receiver.Bound());
  cmd::Node& node = testing_support::KeptNode();
  node.ActiveNodes.Publish({"127.0.0.2"});
  blockchain::Proposer proposer = validator::MakeProposer(io, node.ActiveNodes);
  testing_support::LogCapture log;
  boost::asio::post(io, [&] {
    blockchain::BuildBlockTryAppend(io, node.LocalChain, node.LocalTxPool, proposer);
  });
  ASSERT_EQ(io.run_one(), 1u);
  EXPECT_EQ(io.poll(), 0u) << "the announcement waited for a handler of its own";
  EXPECT_EQ(receiver.Receive(), blockchain::ToGob(*node.LocalChain.Head()));
}

TEST(ProposeTest, NoActivePeersSendsNothing) {
  auto& io = testing_support::TestLoop();
  FakeReceiver receiver("127.0.0.2");
  ASSERT_TRUE(receiver.Bound());
  discovery::ActiveNodeList peers;
  validator::Announcer announcer(io);
  blockchain::Block unsent = testing_support::ChildOf(blockchain::MakeGenesisBlock());
  blockchain::Block sent = testing_support::ChildOf(unsent);

  testing_support::LogCapture log;
  announcer.Propose(peers, unsent);
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("[Propose] 即将被广播的区块: size={}B\n",
                                                blockchain::ToGob(unsent).size())));
  // Datagrams on loopback keep their order: the first to arrive is the second.
  peers.Publish({"127.0.0.2"});
  announcer.Propose(peers, sent);
  EXPECT_EQ(receiver.Receive(), blockchain::ToGob(sent));
}

// The address a connected UDP socket would send from to `ip`: the one the
// route to it gives, which receivers look up in their lists of peers.
std::string RouteSource(const std::string& ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(vorneth_config::kBlockAnnouncePort);
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  sockaddr_storage from{};
  socklen_t length = sizeof(from);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
  close(fd);
  std::string text = FakeReceiver::AddressText(from);
  return text.substr(0, text.find(' '));
}

// More peers than one sendmmsg call takes, and several blocks in a row: every
// peer receives every block, in the order proposed, all from one socket (one
// source port) at the address its route gives.
TEST(ProposeTest, EveryPeerGetsEveryBlockInOrderFromOneSocket) {
  auto& io = testing_support::TestLoop();
  constexpr int kPeers = 150;
  std::vector<std::unique_ptr<FakeReceiver>> receivers;
  std::vector<std::string> hosts;
  for (int i = 0; i < kPeers; ++i) {
    hosts.push_back(fmt::format("127.0.{}.{}", 1 + i / 200, 1 + i % 200));
    receivers.push_back(std::make_unique<FakeReceiver>(hosts.back()));
    ASSERT_TRUE(receivers.back()->Bound()) << hosts.back();
  }
  discovery::ActiveNodeList peers;
  peers.Publish(hosts);
  validator::Announcer announcer(io);
  std::vector<blockchain::Block> blocks{testing_support::ChildOf(blockchain::MakeGenesisBlock())};
  for (int i = 1; i < 3; ++i) blocks.push_back(testing_support::ChildOf(blocks.back()));
  for (const auto& blk : blocks) announcer.Propose(peers, blk);

  std::set<std::string> source_ports;
  for (int i = 0; i < kPeers; ++i) {
    for (const auto& blk : blocks) {
      std::string sender;
      ASSERT_EQ(receivers[i]->Receive(&sender), blockchain::ToGob(blk)) << hosts[i];
      EXPECT_EQ(sender.substr(0, sender.find(' ')), RouteSource(hosts[i]));
      source_ports.insert(sender.substr(sender.find(' ') + 1));
    }
  }
  EXPECT_EQ(source_ports.size(), 1u) << "every datagram from one socket";
}

}  // namespace
