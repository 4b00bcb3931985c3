#include "validator/pull.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "blockchain/gob.hpp"
#include "discovery/peers.hpp"
#include "tests/support/chain-builder.hpp"
#include "tests/support/fake-peer.hpp"
#include "tests/support/test-node.hpp"
#include "tests/validator/exchange-support.hpp"
#include "vorneth_config/peer-limits.hpp"

namespace {

namespace asio = boost::asio;
using blockchain::Block;
using blockchain::BlockPtr;
using testing::HasSubstr;
using testing::Not;
using testing_support::ChildOf;
using testing_support::Eventually;
using testing_support::FakePeer;
using testing_support::LogCapture;

// A node whose chain is genesis, A1, A2 (the head, height 2), with no active
// peers until a test names its fake peers (127.0.0.2, 127.0.0.3).
class PullTest : public testing::Test {
 protected:
  void SetUp() override { chain_blocks_ = testing_support::BuildChain(chain_, {{}, {}}); }

  const Block& Genesis() const { return *chain_blocks_[0]; }
  const Block& A1() const { return *chain_blocks_[1]; }
  const Block& A2() const { return *chain_blocks_[2]; }

  // Files `block` as received, the way the pickup loop does.
  BlockPtr Receive(const Block& block) {
    auto received = std::make_shared<const Block>(block);
    node_.BlockCacheDetached.Store(received);
    return received;
  }

  // Runs a pull of `head` and waits for it to end; false if it is still
  // running after `limit`.
  bool Pull(BlockPtr head, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto done = asio::co_spawn(testing_support::TestLoop(), validator::pull(node_.Pulls, head, ""),
                               asio::use_future);
    return done.wait_for(limit) == std::future_status::ready;
  }

  static std::string SwitchLine(const Block& head) {
    return fmt::format("[ Switch] 已切换到拉取自网络的更长链, HEAD.UUID={}, HEAD.Height={}\n",
                       head.UUID, head.Height);
  }

  static std::string FetchedLine(const Block& block) {
    return fmt::format("[  Pull ] 拉取到区块 Block.UUID={}, Block.Height={}\n", block.UUID,
                       block.Height);
  }

  cmd::Node& node_ = testing_support::KeptNode();
  blockchain::Chain& chain_ = node_.LocalChain;
  std::vector<BlockPtr> chain_blocks_;
};

TEST_F(PullTest, BlockOnTopOfTheHeadIsAttachedWithoutFetching) {
  Block block = ChildOf(A2());
  LogCapture log;
  ASSERT_TRUE(Pull(Receive(block)));
  EXPECT_EQ(chain_.HeadUUID(), block.UUID);
  EXPECT_TRUE(node_.BlockCache.Contains(block.UUID));
  EXPECT_THAT(log.Text(), HasSubstr(SwitchLine(block)));
  EXPECT_TRUE(Eventually([&] { return !node_.BlockCacheDetached.Contains(block.UUID); }));
}

// An announcement with nothing to fetch is attached before StartPull returns:
// the pickup loop does not wait for a task of its own to be scheduled.
TEST_F(PullTest, ChildOfAHeldBlockIsAttachedBeforeTheStartReturns) {
  Block on_head = ChildOf(A2());
  Block on_fork = ChildOf(A1());  // as high as the head: stored, not the head
  asio::io_context never_run;  // a task started on it would never run
  LogCapture log;
  for (const Block* block : {&on_fork, &on_head}) {
    auto head = Receive(*block);
    ASSERT_EQ(validator::StartPull(never_run.get_executor(), node_.Pulls, head, "127.0.0.2"),
              validator::PullStart::Started);
    EXPECT_TRUE(node_.BlockCache.Contains(block->UUID));
    EXPECT_FALSE(node_.BlockCacheDetached.Contains(block->UUID));
  }
  EXPECT_EQ(chain_.HeadUUID(), on_head.UUID);
  EXPECT_THAT(log.Text(), HasSubstr(SwitchLine(on_head)));
  EXPECT_THAT(log.Text(), Not(HasSubstr(SwitchLine(on_fork))));
  EXPECT_EQ(node_.Pulls.budget.InUse(platform::PeerCost::PullSlots), 0u);
  EXPECT_EQ(node_.Pulls.budget.InUse(platform::PeerCost::WalkBytes), 0u);
}

TEST_F(PullTest, ParentHeldAsDetachedIsTakenWithoutTheNetwork) {
  Block parent = ChildOf(A2());
  Block block = ChildOf(parent);
  Receive(parent);
  LogCapture log;
  ASSERT_TRUE(Pull(Receive(block)));
  EXPECT_EQ(chain_.HeadUUID(), block.UUID);
  EXPECT_EQ(chain_.Snapshot().at(3)->UUID, parent.UUID);
  EXPECT_THAT(log.Text(), Not(HasSubstr("拉取到区块")));
  EXPECT_THAT(log.Text(), HasSubstr(SwitchLine(block)));
  EXPECT_TRUE(Eventually([&] {
    return !node_.BlockCacheDetached.Contains(block.UUID) &&
           !node_.BlockCacheDetached.Contains(parent.UUID);
  }));
}

TEST_F(PullTest, AncestorAttachedDuringItsFetchIsTakenFromBlockCache) {
  Block parent = ChildOf(A2());
  Block block = ChildOf(parent);
  FakePeer peer("127.0.0.2");
  ASSERT_TRUE(peer.Listening());
  // The miner or another pull attaches the parent while the peer answers, and
  // the answer itself is useless: the stored copy is taken all the same.
  peer.SetAnswer(parent.UUID, "not a block");
  peer.OnRequest([&](uint64_t) { node_.BlockCache.Store(parent); });
  node_.ActiveNodes.Publish({"127.0.0.2"});
  LogCapture log;
  ASSERT_TRUE(Pull(Receive(block)));
  EXPECT_EQ(chain_.HeadUUID(), block.UUID);
  EXPECT_THAT(log.Text(), Not(HasSubstr("拉取区块失败")));
  EXPECT_FALSE(node_.BlockCacheDetached.Contains(parent.UUID));
}

TEST_F(PullTest, FetchWithoutAnAnswerEndsThePullAfterItsWait) {
  FakePeer lacking("127.0.0.2");  // answers NotFound
  ASSERT_TRUE(lacking.Listening());
  FakePeer oversized("127.0.0.4");
  ASSERT_TRUE(oversized.Listening());
  oversized.SetAnyAnswer(std::string(validator::kMaxBlockAnswerBytes + 1, 'x'));
  struct Case {
    const char* name;
    std::vector<std::string> peers;
  };
  const Case cases[] = {
      {"no active peers", {}},
      // Nothing listens on 127.0.0.3: its request fails at once.
      {"peers that lack the block or cannot be reached", {"127.0.0.2", "127.0.0.3"}},
      // Refused as it arrives, never decoded or filed.
      {"a peer whose answer is larger than a block can be", {"127.0.0.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_.ActiveNodes.Publish(c.peers);
    Block block = ChildOf(ChildOf(A2()));  // its parent is held by no one
    LogCapture log;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Pull(Receive(block)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, validator::kAncestorWait);
    EXPECT_EQ(chain_.HeadUUID(), A2().UUID);
    EXPECT_FALSE(node_.BlockCache.Contains(block.UUID));
    EXPECT_TRUE(node_.BlockCacheDetached.Contains(block.UUID));
    EXPECT_THAT(log.Text(), Not(HasSubstr("[  Pull ]")));
  }
}

TEST_F(PullTest, DeclinedSwitchLeavesTheBranchAsAFork) {
  Block parent = ChildOf(A1());  // height 2, beside A2
  Block block = ChildOf(parent);
  FakePeer peer("127.0.0.2");
  ASSERT_TRUE(peer.Listening());
  peer.Add(parent);
  // The local chain reaches height 3 while the parent is being fetched.
  Block a3 = ChildOf(A2());
  peer.OnRequest([&](uint64_t) {
    node_.BlockCache.Store(a3);
    chain_.TrySwitchHead(a3.UUID);
  });
  node_.ActiveNodes.Publish({"127.0.0.2"});
  LogCapture log;
  ASSERT_TRUE(Pull(Receive(block)));
  EXPECT_EQ(chain_.HeadUUID(), a3.UUID);
  EXPECT_TRUE(node_.BlockCache.Contains(block.UUID));
  EXPECT_TRUE(node_.BlockCache.Contains(parent.UUID));
  EXPECT_THAT(log.Text(), HasSubstr(FetchedLine(parent)));
  EXPECT_THAT(log.Text(), Not(HasSubstr("[ Switch]")));
  EXPECT_TRUE(Eventually([&] {
    return !node_.BlockCacheDetached.Contains(block.UUID) &&
           !node_.BlockCacheDetached.Contains(parent.UUID);
  }));
}

// Two pulls that deliver different branches whose tips share one UUID at the
// same moment (a peer that lies, or two that collide): the first block stored
// under the UUID stays, the other pull refuses its branch, and the head and
// the owner index stand on the block that BlockCache holds. The branches are
// long, so that the two pulls check and store them side by side.
TEST_F(PullTest, RacingPullsOfOneUUIDKeepTheBlockStoredFirst) {
  constexpr size_t kBranchLength = 5000;
  uint32_t owner = 100;
  for (int round = 0; round < 30 && !HasFailure(); ++round) {
    // Two branches above the head, held as detached blocks, with tips that
    // claim one UUID.
    auto branch = [&](uint32_t tip_owner) {
      std::vector<Block> blocks{ChildOf(*chain_.Head())};
      while (blocks.size() < kBranchLength) blocks.push_back(ChildOf(blocks.back()));
      for (const Block& block : blocks) Receive(block);
      Block tip = ChildOf(blocks.back());
      tip.AddTransaction({tip_owner, 0, "tip"});
      return tip;
    };
    const uint32_t first_owner = ++owner, second_owner = ++owner;
    Block first = branch(first_owner);
    Block second = branch(second_owner);
    second.UUID = first.UUID;
    auto pulled_first = asio::co_spawn(
        testing_support::TestLoop(),
        validator::pull(node_.Pulls, std::make_shared<Block>(first), ""), asio::use_future);
    auto pulled_second = asio::co_spawn(
        testing_support::TestLoop(),
        validator::pull(node_.Pulls, std::make_shared<Block>(second), ""), asio::use_future);
    ASSERT_EQ(pulled_first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(pulled_second.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    BlockPtr stored = node_.BlockCache.Lookup(first.UUID);
    ASSERT_TRUE(stored);
    const bool first_stayed = *stored == first;
    EXPECT_TRUE(first_stayed || *stored == second);
    EXPECT_EQ(chain_.HeadUUID(), first.UUID);
    EXPECT_EQ(chain_.Head(), stored);
    EXPECT_EQ(chain_.ListTxsOwnedBy(first_owner).has_value(), first_stayed) << round;
    EXPECT_EQ(chain_.ListTxsOwnedBy(second_owner).has_value(), !first_stayed) << round;
    // The head's branch is whole down to genesis.
    EXPECT_EQ(chain_.Snapshot().size(), size_t{stored->Height} + 1) << round;
  }
}

TEST_F(PullTest, LongerForkBecomesTheHead) {
  Block f1 = ChildOf(Genesis());
  Block f2 = ChildOf(f1);
  Block f3 = ChildOf(f2);
  // The holder is reached through an IPv6 literal, which needs brackets.
  FakePeer holder("::1"), lacking("127.0.0.3");
  ASSERT_TRUE(holder.Listening() && lacking.Listening());
  holder.Add(f1);
  holder.Add(f2);
  node_.ActiveNodes.Publish({"127.0.0.3", "::1"});
  LogCapture log;
  ASSERT_TRUE(Pull(Receive(f3)));
  std::vector<uint64_t> chain_uuids;
  for (const BlockPtr& block : chain_.Snapshot()) chain_uuids.push_back(block->UUID);
  EXPECT_EQ(chain_uuids, (std::vector<uint64_t>{0, f1.UUID, f2.UUID, f3.UUID}));
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr(FetchedLine(f2)));
  EXPECT_THAT(text, HasSubstr(FetchedLine(f1)));
  EXPECT_THAT(text, HasSubstr(SwitchLine(f3)));
  EXPECT_TRUE(Eventually([&] {
    return !node_.BlockCacheDetached.Contains(f1.UUID) &&
           !node_.BlockCacheDetached.Contains(f2.UUID) &&
           !node_.BlockCacheDetached.Contains(f3.UUID);
  }));
}

TEST_F(PullTest, FirstAnswerIsTakenAndTheOtherRequestsCancelled) {
  Block parent = ChildOf(A2());
  Block block = ChildOf(parent);
  FakePeer silent("127.0.0.2"), answering("127.0.0.3");
  ASSERT_TRUE(silent.Listening() && answering.Listening());
  silent.HoldCalls();
  answering.Add(parent);
  // Answers only once the silent peer has its call, so there is one to cancel.
  answering.OnRequest([&](uint64_t) { Eventually([&] { return silent.Calls() == 1; }); });
  node_.ActiveNodes.Publish({"127.0.0.2", "127.0.0.3"});
  ASSERT_TRUE(Pull(Receive(block)));
  EXPECT_EQ(chain_.HeadUUID(), block.UUID);
  // Cancelled by the answer, well before the fetch would give up.
  EXPECT_TRUE(Eventually([&] { return silent.Cancelled() == 1; }, validator::kFetchGiveUp / 2));
}

TEST_F(PullTest, AnswerThatIsNotTheBlockEndsThePull) {
  Block parent = ChildOf(A2());
  Block block = ChildOf(parent);
  Block other = ChildOf(A2());
  Block not_a_time = parent;
  not_a_time.Timestamp = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"does not decode", "not a block"},
      {"holds another block", blockchain::ToGob(other)},
      {"timestamp that is not a number", blockchain::ToGob(not_a_time)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer("127.0.0.2");
    ASSERT_TRUE(peer.Listening());
    peer.SetAnswer(parent.UUID, c.answer);
    node_.ActiveNodes.Publish({"127.0.0.2"});
    LogCapture log;
    ASSERT_TRUE(Pull(Receive(block)));
    EXPECT_EQ(chain_.HeadUUID(), A2().UUID);
    EXPECT_FALSE(node_.BlockCache.Contains(block.UUID));
    EXPECT_FALSE(node_.BlockCacheDetached.Contains(parent.UUID));
    EXPECT_FALSE(node_.BlockCacheDetached.Contains(other.UUID));
    EXPECT_THAT(log.Text(),
                HasSubstr(fmt::format("[  Pull ] 拉取区块失败, UUID={}, 错误: ", parent.UUID)));
  }
}

TEST_F(PullTest, SilentPeerIsCancelledWhenTheFetchGivesUp) {
  Block block = ChildOf(ChildOf(A2()));
  FakePeer silent("127.0.0.2");
  ASSERT_TRUE(silent.Listening());
  silent.HoldCalls();
  node_.ActiveNodes.Publish({"127.0.0.2"});
  ASSERT_TRUE(Pull(Receive(block)));
  EXPECT_EQ(chain_.HeadUUID(), A2().UUID);
  // The pull has given up; its fetch still waits for an answer, then stops.
  EXPECT_EQ(silent.Cancelled(), 0);
  EXPECT_TRUE(Eventually([&] { return silent.Cancelled() == 1; }, validator::kFetchGiveUp * 2));
}

TEST_F(PullTest, LateAnswerIsKeptAsDetached) {
  Block parent = ChildOf(A2());
  Block block = ChildOf(parent);
  FakePeer slow("127.0.0.2");
  ASSERT_TRUE(slow.Listening());
  slow.Add(parent);
  slow.OnRequest([](uint64_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(validator::kAncestorWait) * 3 / 2);
  });
  node_.ActiveNodes.Publish({"127.0.0.2"});
  LogCapture log;
  ASSERT_TRUE(Pull(Receive(block)));
  EXPECT_FALSE(node_.BlockCache.Contains(parent.UUID));
  EXPECT_EQ(chain_.HeadUUID(), A2().UUID);
  EXPECT_TRUE(log.WaitFor(FetchedLine(parent)));
  EXPECT_TRUE(node_.BlockCacheDetached.Contains(parent.UUID));
}

TEST_F(PullTest, BranchThatCannotHangBelowItsAncestorIsRefused) {
  struct Case {
    const char* name;
    std::vector<Block> detached;  // filed before the pull, the received block first
    std::vector<Block> on_peer;
  };
  auto with = [](Block block, auto change) {
    change(block);
    return block;
  };
  Block ancestor = with(ChildOf(A2()), [](Block& b) { b.Height = 7; });
  Block self_parent = with(ChildOf(A2()), [](Block& b) {
    b.ParentUUID = b.UUID;
    b.Height = 5;
  });
  Block loop_upper = with(ChildOf(A2()), [](Block& b) { b.Height = 5; });
  Block loop_lower = with(ChildOf(A2()), [&](Block& b) {
    b.Height = 4;
    b.ParentUUID = loop_upper.UUID;
  });
  loop_upper.ParentUUID = loop_lower.UUID;
  const Case cases[] = {
      {"made-up height on top of the head",
       {with(ChildOf(A2()), [](Block& b) { b.Height = 1000; })},
       {}},
      {"fetched ancestor whose height does not fit",
       {with(ChildOf(ancestor), [](Block& b) { b.Height = 4; })},
       {ancestor}},
      {"claims UUID 0", {with(ChildOf(A2()), [](Block& b) { b.UUID = 0; })}, {}},
      {"would replace a stored block",
       {with(ChildOf(A2()), [&](Block& b) { b.UUID = A1().UUID; })},
       {}},
      {"names itself as its parent", {self_parent}, {}},
      {"names its own child as its parent", {loop_upper, loop_lower}, {}},
  };
  FakePeer peer("127.0.0.2");
  ASSERT_TRUE(peer.Listening());
  node_.ActiveNodes.Publish({"127.0.0.2"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Block& block : c.on_peer) peer.Add(block);
    std::map<uint64_t, BlockPtr> stored_before;
    for (const auto* blocks : {&c.detached, &c.on_peer}) {
      for (const Block& block : *blocks)
        stored_before[block.UUID] = node_.BlockCache.Lookup(block.UUID);
    }
    std::vector<BlockPtr> received;
    for (const Block& block : c.detached) received.push_back(Receive(block));
    LogCapture log;
    ASSERT_TRUE(Pull(received.front()));
    EXPECT_EQ(chain_.HeadUUID(), A2().UUID);
    for (const auto& [uuid, before] : stored_before)
      EXPECT_EQ(node_.BlockCache.Lookup(uuid), before);
    EXPECT_EQ(node_.BlockCache.Lookup(0)->Height, 0u);
    EXPECT_THAT(log.Text(), HasSubstr("[  Pull ] 拉取到的分支无法接入本地链, 已放弃: "));
    for (const Block& block : c.detached) node_.BlockCacheDetached.Erase(block.UUID);
  }
}

// A fetch that answers from a script instead of the network: each request for
// an ancestor is handed to `answer`, on a thread of its own, as the gRPC
// callbacks are; what it returns (nullopt: nothing, ever) goes to `done`.
class ScriptedPeers {
 public:
  using Answer = std::function<std::optional<Block>(uint64_t uuid, int request)>;
  ScriptedPeers(validator::Pulls& pulls, Answer answer, std::chrono::milliseconds delay = {})
      : pulls_(pulls), saved_(pulls.request) {
    // Shared with the answering threads and the cancels, which may outlive
    // this.
    auto requests = requests_;
    auto cancelled = cancelled_;
    auto answering = answering_;
    pulls.request = [=](const std::vector<std::string>& hosts, uint64_t uuid,
                        validator::BlockAnswerHandler done) {
      int request = requests->fetch_add(1);
      if (hosts.empty()) {
        done(std::nullopt);
        return std::function<void()>([] {});
      }
      answering->fetch_add(1);
      std::thread([=] {
        std::this_thread::sleep_for(delay);
        if (auto block = answer(uuid, request)) {
          done(validator::BlockAnswer{blockchain::ToGob(*block), "127.0.0.2"});
        }
        answering->fetch_sub(1);
      }).detach();
      return std::function<void()>([cancelled] { cancelled->fetch_add(1); });
    };
  }
  // Waits for the answers under way, so that none reaches the next case.
  ~ScriptedPeers() {
    Eventually([&] { return answering_->load() == 0; });
    pulls_.request = saved_;
  }

 private:
  validator::Pulls& pulls_;
  validator::BlockRequester saved_;
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> cancelled_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> answering_ = std::make_shared<std::atomic<int>>(0);
};

// However a walk ends, it holds nothing of the budget once its pull has ended,
// even while the fetch it gave up on is still running.
TEST_F(PullTest, AWalkGivesBackItsBlocksHoweverItEnds) {
  constexpr uint64_t kBlockData = 4096;
  platform::PeerLimits limits = vorneth_config::kPeerLimits;
  limits[size_t(platform::PeerCost::WalkBytes)] = {6 * kBlockData, 8 * kBlockData};
  // Kept for the process, like the node's own: a walk given up may be woken by
  // a late answer after the test. Held by statics, so that the leak check
  // does not take them for lost.
  static auto* const kept_budget = new platform::PeerBudget(limits);
  static auto* const kept_pulls = new validator::Pulls(
      node_.LocalChain, node_.BlockCacheDetached, node_.ActiveNodes, node_.Channels, *kept_budget);
  platform::PeerBudget& budget = *kept_budget;
  validator::Pulls& pulls = *kept_pulls;
  pulls.walk_time_limit = std::chrono::milliseconds(1500);
  node_.ActiveNodes.Publish({"127.0.0.2"});
  // A branch of twelve blocks of kBlockData each above A2, the tip first.
  // Shared with answering threads that may outlive the test.
  auto branch = std::make_shared<std::vector<Block>>();
  Block below = A2();
  for (int i = 0; i < 12; ++i) {
    Block block = ChildOf(below);
    block.Transactions = {blockchain::Transaction{
        .OwnerID = 1, .Nonce = uint32_t(i), .Data = std::string(kBlockData, 'x')}};
    block.HasTransactions = true;
    branch->insert(branch->begin(), block);
    below = block;
  }
  auto parentOf = [branch](uint64_t uuid) -> std::optional<Block> {
    for (const Block& block : *branch) {
      if (block.UUID == uuid) return block;
    }
    return std::nullopt;
  };
  struct Case {
    const char* name;
    size_t head;  // the received block's place in `branch`
    std::function<std::optional<Block>(uint64_t, int)> answer;
    std::chrono::milliseconds delay;
    bool attached;
    const char* line;  // in the log when the walk was refused
  };
  const Case cases[] = {
      {"a branch beyond the budget",
       0,
       [parentOf](uint64_t uuid, int) { return parentOf(uuid); },
       {},
       false,
       "超出拉取的内存预算"},
      {"a peer that falls silent",
       6,
       [parentOf](uint64_t uuid, int request) {
         return request < 2 ? parentOf(uuid) : std::optional<Block>();
       },
       {},
       false,
       nullptr},
      {"a peer that answers just in time, past the walk's time limit", 2,
       [parentOf](uint64_t uuid, int) { return parentOf(uuid); }, std::chrono::milliseconds(400),
       false, nullptr},
      // Last: it moves the head.
      {"a branch within the budget",
       8,
       [parentOf](uint64_t uuid, int) { return parentOf(uuid); },
       {},
       true,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Block& block : *branch) node_.BlockCacheDetached.Erase(block.UUID);
    ScriptedPeers peers(pulls, c.answer, c.delay);
    LogCapture log;
    auto head = std::make_shared<const Block>((*branch)[c.head]);
    node_.BlockCacheDetached.Store(head);
    auto done = asio::co_spawn(testing_support::TestLoop(), validator::pull(pulls, head, ""),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(budget.InUse(platform::PeerCost::WalkBytes), 0u);
    EXPECT_EQ(node_.BlockCache.Contains(head->UUID), c.attached);
    if (c.line != nullptr) {
      EXPECT_THAT(log.Text(), HasSubstr(c.line));
    }
    if (c.attached) {
      EXPECT_EQ(chain_.HeadUUID(), head->UUID);
    }
  }
  node_.ActiveNodes.Publish({});
}

// A walk that gives up while the fetch of its next ancestor is still being
// started cancels that fetch as soon as the start returns: nobody else would.
TEST_F(PullTest, AFetchStartedAfterTheWalkEndedIsCancelledAtOnce) {
  Block parent = ChildOf(A2());
  Block grandchild = ChildOf(ChildOf(parent));
  Block child = ChildOf(parent);
  grandchild.ParentUUID = child.UUID;
  node_.ActiveNodes.Publish({"127.0.0.2"});
  std::atomic<int> starts{0};
  std::atomic<int> cancelled{0};
  auto saved = node_.Pulls.request;
  node_.Pulls.request = [&](const std::vector<std::string>&, uint64_t uuid,
                            validator::BlockAnswerHandler done) {
    if (starts.fetch_add(1) == 0) {
      // The first ancestor comes at once, from a gRPC-like thread, which then
      // starts the next fetch; that start stalls past the ancestor's wait.
      std::thread([done, child] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        done(validator::BlockAnswer{blockchain::ToGob(child), "127.0.0.2"});
      }).detach();
    } else {
      EXPECT_EQ(uuid, parent.UUID);
      std::this_thread::sleep_for(std::chrono::milliseconds(validator::kAncestorWait) * 2);
    }
    return std::function<void()>([&cancelled] { cancelled.fetch_add(1); });
  };
  ASSERT_TRUE(Pull(Receive(grandchild)));
  EXPECT_TRUE(Eventually([&] { return cancelled.load() == 1; }, std::chrono::seconds(3)));
  EXPECT_TRUE(Eventually([&] { return starts.load() == 2; }));
  node_.Pulls.request = saved;
  node_.ActiveNodes.Publish({});
}

}  // namespace
