// The start operations of block exchange bind every local address on the fixed
// ports and end the process when they cannot. Each runs in a child process of
// its own, so that this process never holds the wildcard listeners that fake
// peers on 127.0.0.x would collide with.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <thread>

#include "blockchain/gob.hpp"
#include "cmd/node.hpp"
#include "tests/validator/exchange-support.hpp"
#include "validator/block_cdn/service.grpc.pb.h"
#include "validator/delivery.hpp"
#include "validator/pickup.hpp"
#include "vorneth_config/endpoints.hpp"

namespace {

namespace asio = boost::asio;
using testing_support::Eventually;

class StartTest : public testing::Test {
 protected:
  // The child re-runs the test from the start; only the parent's binds succeed.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  asio::io_context io_;
  cmd::Node node_;
};

TEST_F(StartTest, DeliveryServerServesOnEveryAddress) {
  EXPECT_EXIT(
      {
        validator::StartBlockDeliveryServer(node_.BlockCache, node_.BlockCacheDetached);
        auto stub = BlockDelivery::NewStub(
            grpc::CreateChannel("127.0.0.1:56783", grpc::InsecureChannelCredentials()));
        BlockUUID request;
        BlockGob answer;
        grpc::ClientContext context;
        bool served = stub->GetBlock(&context, request, &answer).ok() &&
                      answer.buffer() == blockchain::ToGob(*node_.BlockCache.Lookup(0));
        std::exit(served ? 0 : 2);
      },
      testing::ExitedWithCode(0),
      "正在启动区块 PCDN 服务器...\n.*开始监听端口: 56783\n.*区块 PCDN 服务器正常运行\n");
}

TEST_F(StartTest, DeliveryServerEndsTheProcessWhenThePortIsTaken) {
  asio::ip::tcp::acceptor taken(io_);
  boost::system::error_code ignored;
  taken.open(asio::ip::tcp::v4(), ignored);
  // The previous test's connections may leave the port in TIME_WAIT.
  taken.set_option(asio::socket_base::reuse_address(true), ignored);
  taken.bind({asio::ip::address_v4::any(), vorneth_config::kBlockDeliveryPort}, ignored);
  taken.listen(asio::socket_base::max_listen_connections, ignored);
  EXPECT_EXIT(
      validator::StartBlockDeliveryServer(node_.BlockCache, node_.BlockCacheDetached),
      testing::ExitedWithCode(1),
      "正在启动区块 PCDN 服务器...\n.*listen tcp \\[::\\]:56783: Address already in use\n$");
}

TEST_F(StartTest, PickupReceivesOnEveryAddress) {
  EXPECT_EXIT(
      {
        blockchain::Chain& chain = node_.LocalChain;
        validator::StartTryPickBlocks(io_, io_.get_executor(), node_.Pulls);
        std::thread([this] { io_.run(); }).detach();
        asio::ip::udp::socket sender(io_);
        bool received = true;
        for (const char* ip : {"127.0.0.1", "::1"}) {
          blockchain::Block block = testing_support::ChildOf(*chain.Head());
          asio::ip::udp::endpoint to(asio::ip::make_address(ip),
                                     vorneth_config::kBlockAnnouncePort);
          sender.open(to.protocol());
          sender.send_to(asio::buffer(blockchain::ToGob(block)), to);
          sender.close();
          received = received && Eventually([&] { return chain.HeadUUID() == block.UUID; });
        }
        std::exit(received ? 0 : 2);
      },
      testing::ExitedWithCode(0), "接收到其它矿工开采的区块");
}

TEST_F(StartTest, PickupEndsTheProcessWhenThePortIsTaken) {
  asio::ip::udp::socket taken(io_);
  boost::system::error_code ignored;
  taken.open(asio::ip::udp::v4(), ignored);
  taken.bind({asio::ip::address_v4::any(), vorneth_config::kBlockAnnouncePort}, ignored);
  EXPECT_EXIT(validator::StartTryPickBlocks(io_, io_.get_executor(), node_.Pulls),
              testing::ExitedWithCode(1), "listen udp :56782: Address already in use\n$");
}

// Other threads still run when a start fails, so leaving must not run the
// static destructors under them: a static object's destructor stands for them.
TEST_F(StartTest, FailedStartsLeaveWithoutStaticDestructors) {
  struct Marker {
    ~Marker() {
      static constexpr char kLine[] = "static destructors ran\n";
      [[maybe_unused]] auto written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    }
  };
  // In the child, which runs the test again, these binds fail: the parent's hold.
  boost::system::error_code ignored;
  asio::ip::udp::socket udp_taken(io_);
  udp_taken.open(asio::ip::udp::v4(), ignored);
  udp_taken.bind({asio::ip::address_v4::any(), vorneth_config::kBlockAnnouncePort}, ignored);
  asio::ip::tcp::acceptor tcp_taken(io_);
  tcp_taken.open(asio::ip::tcp::v4(), ignored);
  tcp_taken.set_option(asio::socket_base::reuse_address(true), ignored);
  tcp_taken.bind({asio::ip::address_v4::any(), vorneth_config::kBlockDeliveryPort}, ignored);
  tcp_taken.listen(asio::socket_base::max_listen_connections, ignored);
  const auto left_without_destructors =
      testing::AllOf(testing::HasSubstr("Address already in use"),
                     testing::Not(testing::HasSubstr("static destructors ran")));
  EXPECT_EXIT(
      {
        static Marker marker;
        validator::StartTryPickBlocks(io_, io_.get_executor(), node_.Pulls);
      },
      testing::ExitedWithCode(1), left_without_destructors);
  EXPECT_EXIT(
      {
        static Marker marker;
        validator::StartBlockDeliveryServer(node_.BlockCache, node_.BlockCacheDetached);
      },
      testing::ExitedWithCode(1), left_without_destructors);
}

}  // namespace
