#include "validator/pickup.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <limits>
#include <optional>
#include <vector>

#include "blockchain/gob.hpp"
#include "discovery/peers.hpp"
#include "tests/support/chain-builder.hpp"
#include "tests/support/test-node.hpp"
#include "tests/validator/exchange-support.hpp"
#include "validator/pull.hpp"
#include "vorneth_config/peer-limits.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using blockchain::Block;
using testing::HasSubstr;
using testing::Not;
using testing_support::ChildOf;
using testing_support::Eventually;

// The pickup loop on a socket of its own (127.0.0.1, a free port), with the
// receive buffer of a machine whose page size is 4096 bytes.
class PickupTest : public testing::Test {
 protected:
  static constexpr size_t kPageSize = 4096;

  void SetUp() override {
    blocks_ = testing_support::BuildChain(chain_, {{}});
    sender_.open(udp::v4());
    StartLoop();
  }

  void TearDown() override { StopLoop(); }

  // The loop's pulls run on `pulls_on`, on the loop's own strand unless given.
  void StartLoop(std::optional<asio::any_io_executor> pulls_on = std::nullopt) {
    udp::socket socket(strand_, {asio::ip::make_address("127.0.0.1"), 0});
    to_ = socket.local_endpoint();
    stop_.emplace();
    loop_ = asio::co_spawn(strand_,
                           validator::pickupLoop(std::move(socket), node_.Pulls, kPageSize,
                                                 pulls_on.value_or(strand_)),
                           asio::bind_cancellation_slot(stop_->slot(), asio::use_future));
  }

  // Cancels the loop's receive, which ends the loop, and waits for it.
  void StopLoop() {
    asio::post(strand_, [this] { stop_->emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(loop_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  void Send(const std::string& datagram) { sender_.send_to(asio::buffer(datagram), to_); }

  // A block above the head whose parent is nowhere to be found: its pull waits
  // for an ancestor that never comes.
  Block Orphan() const {
    Block block = ChildOf(*blocks_[1]);
    block.ParentUUID = block.UUID ^ 1;
    block.Height = 10;
    return block;
  }

  // `block` in the binary block form, padded to exactly `size` bytes with
  // trailing bytes, which the decoder ignores.
  static std::string GobOfSize(const Block& block, size_t size) {
    std::string gob = blockchain::ToGob(block);
    gob.resize(size, '\0');
    return gob;
  }

  cmd::Node& node_ = testing_support::KeptNode();
  blockchain::Chain& chain_ = node_.LocalChain;
  std::vector<blockchain::BlockPtr> blocks_;  // genesis, then the head at height 1
  asio::strand<asio::io_context::executor_type> strand_ =
      asio::make_strand(testing_support::TestLoop());
  std::optional<asio::cancellation_signal> stop_;
  std::future<void> loop_;
  udp::endpoint to_;
  asio::io_context sender_io_;
  udp::socket sender_{sender_io_};
};

TEST_F(PickupTest, DatagramThatFillsTheBufferIsDroppedAndTheBufferDoubles) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {"one byte short of the page", {4095}, {true}},
      {"exactly the page", {4096, 4096}, {false, true}},
      {"5000 bytes after a page", {5000, 5000}, {false, true}},
      {"doubling again", {4096, 8192, 8192, 8191}, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh loop per case, starting again from one page.
    StopLoop();
    StartLoop();
    testing_support::LogCapture log;
    std::vector<Block> sent;
    for (size_t size : c.sizes) {
      sent.push_back(ChildOf(*blocks_[0]));
      Send(GobOfSize(sent.back(), size));
    }
    // The loop takes datagrams one at a time, in order: once the last one is
    // filed, every earlier one has been judged.
    ASSERT_TRUE(Eventually([&] { return node_.BlockCacheDetached.Contains(sent.back().UUID); }));
    size_t dropped = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(node_.BlockCacheDetached.Contains(sent[i].UUID), c.accepted[i]) << "datagram " << i;
      if (c.accepted[i]) {
        EXPECT_THAT(log.Text(), HasSubstr(fmt::format(
                                    "[  Pull ] 接收到其它矿工开采的区块: size={}B\n", c.sizes[i])));
      } else {
        ++dropped;
      }
      node_.BlockCacheDetached.Erase(sent[i].UUID);
    }
    std::string text = log.Text();
    size_t lines = 0;
    for (size_t at = 0;
         (at = text.find("接收到的区块数据过大, 被丢弃!\n", at)) != std::string::npos; ++at) {
      ++lines;
    }
    EXPECT_EQ(lines, dropped);
  }
}

TEST_F(PickupTest, EveryBlockIsFiledButOnlyHigherOnesArePulled) {
  // Same height as the head (1): filed, no pull, although its parent is stored.
  Block level = ChildOf(*blocks_[0]);
  // One higher, on top of the head: the pull attaches it at once.
  Block higher = ChildOf(*blocks_[1]);
  Send(blockchain::ToGob(level));
  Send(blockchain::ToGob(higher));
  ASSERT_TRUE(Eventually([&] { return chain_.HeadUUID() == higher.UUID; }));
  EXPECT_TRUE(node_.BlockCacheDetached.Contains(level.UUID));
  EXPECT_FALSE(node_.BlockCache.Contains(level.UUID));
  EXPECT_TRUE(Eventually([&] { return !node_.BlockCacheDetached.Contains(higher.UUID); }));
}

// A block with missing ancestors gets its pull on the executor that the loop
// was given, not the loop's own; a child of the head is attached by the loop
// itself, though that executor never runs.
TEST_F(PickupTest, PullsRunOnTheirOwnExecutorAndAChildOfTheHeadWaitsForNone) {
  asio::io_context never_run;
  StopLoop();
  StartLoop(never_run.get_executor());
  const uint64_t failed_before = node_.Pulls.stats.pulls_failed.Value();
  Block orphan = Orphan();
  Send(blockchain::ToGob(orphan));
  ASSERT_TRUE(Eventually([&] { return node_.Pulls.running.load() == 1; }));
  Block child = ChildOf(*blocks_[1]);
  Send(blockchain::ToGob(child));
  EXPECT_TRUE(Eventually([&] { return chain_.HeadUUID() == child.UUID; }));
  // The orphan's pull is still waiting to start: its walk has taken nothing
  // (one that runs holds the orphan's bytes while it waits for the parent; the
  // child's walk lets go of its own as it ends), it has not failed, and it
  // still counts as running.
  EXPECT_TRUE(
      Eventually([&] { return node_.Pulls.budget.InUse(platform::PeerCost::WalkBytes, "") == 0; }));
  EXPECT_EQ(node_.Pulls.stats.pulls_failed.Value(), failed_before);
  EXPECT_EQ(node_.Pulls.running.load(), 1u);
  // Back to a loop whose pulls run, before never_run and its pull go.
  StopLoop();
  StartLoop();
  node_.BlockCacheDetached.Erase(orphan.UUID);
}

TEST_F(PickupTest, DatagramThatDoesNotDecodeIsDropped) {
  testing_support::LogCapture log;
  // An empty datagram would otherwise be filed as an empty block under UUID 0.
  Send("");
  Send("not a block");
  Block good = ChildOf(*blocks_[0]);
  Send(blockchain::ToGob(good));
  ASSERT_TRUE(Eventually([&] { return node_.BlockCacheDetached.Contains(good.UUID); }));
  EXPECT_FALSE(node_.BlockCacheDetached.Contains(0));
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[  Pull ] 接收到其它矿工开采的区块: size=0B\n"));
  EXPECT_THAT(text, HasSubstr("[  Pull ] 接收到其它矿工开采的区块: size=11B\n"));
  size_t first = text.find("[  Pull ] 接收到的区块数据无法解码, 被丢弃! 错误: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("[  Pull ] 接收到的区块数据无法解码, 被丢弃! 错误: ", first + 1),
            std::string::npos);
}

}  // namespace

namespace {

// A block that the datagrams below claim, with the timestamp `timestamp`.
Block WithTimestamp(Block block, double timestamp) {
  block.Timestamp = timestamp;
  return block;
}

}  // namespace

TEST_F(PickupTest, BlockWhoseTimestampIsNotFiniteIsDroppedLikeGarbage) {
  // Each on top of the head, so a pull would attach it at once.
  const std::vector<Block> bad = {
      WithTimestamp(ChildOf(*blocks_[1]), std::numeric_limits<double>::quiet_NaN()),
      WithTimestamp(ChildOf(*blocks_[1]), std::numeric_limits<double>::infinity()),
      WithTimestamp(ChildOf(*blocks_[1]), -std::numeric_limits<double>::infinity()),
  };
  testing_support::LogCapture log;
  for (const Block& block : bad) Send(blockchain::ToGob(block));
  Block good = ChildOf(*blocks_[0]);  // level with the head: filed, no pull
  Send(blockchain::ToGob(good));
  ASSERT_TRUE(Eventually([&] { return node_.BlockCacheDetached.Contains(good.UUID); }));
  for (const Block& block : bad) {
    EXPECT_FALSE(node_.BlockCache.Contains(block.UUID));
    EXPECT_FALSE(node_.BlockCacheDetached.Contains(block.UUID));
    EXPECT_THAT(log.Text(),
                HasSubstr(fmt::format(
                    "[  Pull ] 接收到的区块数据无法解码, 被丢弃! 错误: 区块 UUID={} 的时间戳",
                    block.UUID)));
  }
  EXPECT_EQ(chain_.HeadUUID(), blocks_[1]->UUID);
}

TEST_F(PickupTest, ForgedBlockUnderAStoredUUIDIsNotFiled) {
  // The head's UUID with other content, high enough for a pull; and the
  // genesis UUID.
  Block forged_head = ChildOf(*blocks_[1]);
  forged_head.UUID = blocks_[1]->UUID;
  forged_head.Height = 7;
  forged_head.MinerAddress = "forger-1";
  Block forged_genesis = ChildOf(*blocks_[1]);
  forged_genesis.UUID = 0;
  Send(blockchain::ToGob(forged_head));
  Send(blockchain::ToGob(forged_genesis));
  Block marker = ChildOf(*blocks_[0]);
  Send(blockchain::ToGob(marker));
  ASSERT_TRUE(Eventually([&] { return node_.BlockCacheDetached.Contains(marker.UUID); }));
  // What GetBlock and GET /blocks/ID serve (the detached map first) is still
  // the stored block.
  for (const auto& stored : {blocks_[0], blocks_[1]}) {
    EXPECT_FALSE(node_.BlockCacheDetached.Contains(stored->UUID)) << stored->UUID;
    EXPECT_EQ(node_.BlockCache.Lookup(stored->UUID), stored);
  }
  EXPECT_EQ(chain_.HeadUUID(), blocks_[1]->UUID);
}

// Counts the lines of `text` that hold `part`.
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++count;
  return count;
}

TEST_F(PickupTest, FloodOfHighBlocksStartsAtMostEachSendersShareOfPulls) {
  // Listed peers that serve nothing: every pull waits for a parent that never
  // comes, holding its slot. The wait is longer here than a node's second, so
  // that every pull of the flood still holds its slot when the last datagram
  // comes in, however slow the machine.
  struct LongerWait {
    explicit LongerWait(validator::Pulls& pulls) : pulls(pulls) {
      pulls.ancestor_wait = std::chrono::seconds(5);
    }
    ~LongerWait() { pulls.ancestor_wait = validator::kAncestorWait; }
    validator::Pulls& pulls;
  } longer_wait(node_.Pulls);
  std::vector<std::string> listed;
  for (int i = 10; i < 19; ++i) listed.push_back(fmt::format("127.0.0.{}", i));
  node_.ActiveNodes.Publish(listed);
  testing_support::LogCapture log;
  const auto& budget = node_.Pulls.budget;
  // An unlisted sender (this one, 127.0.0.1) shares one small pool.
  constexpr size_t kFlood = 40;
  Block last;
  for (size_t i = 0; i < kFlood; ++i) Send(blockchain::ToGob(last = Orphan()));
  ASSERT_TRUE(Eventually([&] { return node_.BlockCacheDetached.Contains(last.UUID); }));
  EXPECT_EQ(budget.InUse(platform::PeerCost::PullSlots, ""), vorneth_config::kPullSlotsPerPeer);
  EXPECT_GE(countOf(log.Text(), "[  Pull ] 发送者 127.0.0.1 的拉取已达上限, 区块暂不拉取"),
            kFlood - vorneth_config::kPullSlotsPerPeer - 4);
  // Listed senders each get their own share, until the node's bound.
  for (const std::string& host : listed) {
    udp::socket from(sender_io_, {asio::ip::make_address(host), 0});
    for (size_t i = 0; i < vorneth_config::kPullSlotsPerPeer; ++i) {
      from.send_to(asio::buffer(blockchain::ToGob(last = Orphan())), to_);
    }
    if (host != listed[0]) continue;
    // A datagram is filed before its pull takes a slot: the last one's slot
    // may come a moment after the block is seen.
    EXPECT_TRUE(Eventually([&] {
      return budget.InUse(platform::PeerCost::PullSlots, listed[0]) ==
             vorneth_config::kPullSlotsPerPeer;
    })) << budget.InUse(platform::PeerCost::PullSlots, listed[0]);
  }
  ASSERT_TRUE(Eventually([&] { return node_.BlockCacheDetached.Contains(last.UUID); }));
  EXPECT_LE(node_.Pulls.running.load(), validator::kMaxRunningPulls);
  EXPECT_GE(countOf(log.Text(), "同时进行的拉取已达上限 64, 区块暂不拉取"), 1u);
  node_.ActiveNodes.Publish({});
  EXPECT_TRUE(
      Eventually([&] { return node_.Pulls.running.load() == 0; }, std::chrono::seconds(15)));
  EXPECT_EQ(budget.InUse(platform::PeerCost::PullSlots), 0u);
}

// Whom an announcement is charged to.
TEST(ChargedSender, ListedAddressesAsTheListWritesThem) {
  const std::vector<std::string> listed = {"10.0.0.2", "fe80::1", "node-b.local"};
  struct Case {
    const char* sender;
    const char* charged;
  };
  const Case cases[] = {
      {"10.0.0.2", "10.0.0.2"}, {"::ffff:10.0.0.2", "10.0.0.2"},  // through the dual-stack socket
      {"10.0.0.3", ""},         {"fe80::1", "fe80::1"},          {"::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(validator::chargedSender(asio::ip::make_address(c.sender), listed), c.charged);
  }
}
