#include "validator/propose.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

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

  // The next datagram, or nullopt when none arrives within two seconds.
  std::optional<std::string> Receive() {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) return std::nullopt;
    std::string datagram(70000, '\0');
    ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
    if (n < 0) return std::nullopt;
    datagram.resize(static_cast<size_t>(n));
    return datagram;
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
  node.ActiveNodes.Publish({"127.0.0.2", kUnresolvable, "::1", "127.0.0.3"});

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
  EXPECT_THAT(log.Text(), Not(HasSubstr("无法连接到 127.0.0.")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("无法连接到 ::1")));
}

TEST(ProposeTest, NoActivePeersSendsNothing) {
  auto& io = testing_support::TestLoop();
  FakeReceiver receiver("127.0.0.2");
  ASSERT_TRUE(receiver.Bound());
  discovery::ActiveNodeList peers;
  blockchain::Block unsent = testing_support::ChildOf(blockchain::MakeGenesisBlock());
  blockchain::Block sent = testing_support::ChildOf(unsent);

  testing_support::LogCapture log;
  validator::Propose(io, peers, unsent);
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("[Propose] 即将被广播的区块: size={}B\n",
                                                blockchain::ToGob(unsent).size())));
  // Datagrams on loopback keep their order: the first to arrive is the second.
  peers.Publish({"127.0.0.2"});
  validator::Propose(io, peers, sent);
  EXPECT_EQ(receiver.Receive(), blockchain::ToGob(sent));
}

}  // namespace
