#include "validator/pull.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/gob.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"

namespace validator {

namespace {

namespace asio = boost::asio;
using blockchain::Block;
using blockchain::BlockPtr;

using platform::kNoThrow;

// Decodes the answer for `blk_uuid` and files it in BlockCacheDetached.
platform::Result<BlockPtr> fileFetched(Pulls& pulls, uint64_t blk_uuid, const std::string& buffer) {
  Block blk;
  platform::Status decoded = blockchain::FromGob(blk, buffer);
  // Attached meanwhile by the miner or another pull: that copy is the block.
  if (BlockPtr attached = pulls.chain.Blocks().Lookup(blk_uuid)) return attached;
  // Every map files a block under its own UUID, and the walk needs the block
  // it asked for: an answer holding another block is as useless as garbage.
  if (decoded.ok() && blk.UUID != blk_uuid) {
    decoded = platform::Corruption(fmt::format("应答中的区块 UUID={} 不是所请求的区块", blk.UUID));
  }
  if (decoded.ok()) decoded = blockchain::CheckReceived(blk);
  if (!decoded.ok()) {
    platform::Logf("[  Pull ] 拉取区块失败, UUID={}, 错误: {}\n", blk_uuid,
                   decoded.error().message);
    return decoded.error();
  }
  auto fetched = std::make_shared<const Block>(std::move(blk));
  if (pulls.detached.StoreIfAbsent(fetched)) {
    platform::Logf("[  Pull ] 拉取到区块 Block.UUID={}, Block.Height={}\n", fetched->UUID,
                   fetched->Height);
  }
  return fetched;
}

// Why `child` cannot hang below `parent`, if it cannot: heights step by one.
std::optional<std::string> notChildOf(const Block& child, const Block& parent) {
  if (uint64_t{parent.Height} + 1 == child.Height) return std::nullopt;
  return fmt::format("区块 UUID={} 的高度 {} 不是其父区块 UUID={} 的高度 {} 加一", child.UUID,
                     child.Height, parent.UUID, parent.Height);
}

// Two copies of one block. Whether the list is absent or empty does not travel
// in the binary block form, so it does not count.
bool sameBlock(const Block& a, const Block& b) {
  return std::bit_cast<uint64_t>(a.Timestamp) == std::bit_cast<uint64_t>(b.Timestamp) &&
         a.MinerAddress == b.MinerAddress && a.UUID == b.UUID && a.Height == b.Height &&
         a.ParentUUID == b.ParentUUID && a.Transactions == b.Transactions;
}

// Why a block cannot be stored under `uuid`.
std::string differsFromStored(uint64_t uuid) {
  return fmt::format("区块 UUID={} 与本地已存储的同一 UUID 的区块不同", uuid);
}

// Why the walked branch `candidates` (the tip first) cannot be stored in
// BlockCache above `anchor`, its first ancestor there, if it cannot. The walk
// already checked the heights between candidates.
std::optional<std::string> refuseBranch(const blockchain::BlockCacheMap& stored,
                                        const std::vector<BlockPtr>& candidates,
                                        const Block& anchor) {
  if (auto why = notChildOf(*candidates.back(), anchor)) return why;
  for (const BlockPtr& block : candidates) {
    // Stored under 0 it would replace the genesis block.
    if (block->UUID == 0) return fmt::format("区块声称 UUID=0, 高度却为 {}", block->Height);
    // Stored blocks never change; replacing one could even close a loop of
    // parent links that every walk of the chain would follow for ever.
    BlockPtr same_uuid = stored.Lookup(block->UUID);
    if (same_uuid && same_uuid != block && !sameBlock(*same_uuid, *block)) {
      return differsFromStored(block->UUID);
    }
  }
  return std::nullopt;
}

// Stores the walked branch `candidates` (the tip first) in BlockCache from its
// lowest block up, each only where nothing is stored under its UUID yet: a
// block stored already, perhaps even part of the chain, stays. Where another
// pull stored a different block under one of the UUIDs meanwhile, the blocks
// below it stay stored (each hangs below its parent) and the rest of the branch
// is refused; why, if it is.
std::optional<std::string> storeBranch(blockchain::BlockCacheMap& stored,
                                       const std::vector<BlockPtr>& candidates) {
  for (auto block = candidates.rbegin(); block != candidates.rend(); ++block) {
    if (stored.StoreIfAbsent(*block)) continue;
    BlockPtr winner = stored.Lookup((*block)->UUID);
    if (winner && winner != *block && !sameBlock(*winner, **block)) {
      return differsFromStored((*block)->UUID);
    }
  }
  return std::nullopt;
}

void logRefused(const Block& head, const std::string& why) {
  platform::Logf("[  Pull ] 拉取到的分支无法接入本地链, 已放弃: {}, HEAD.UUID={}, HEAD.Height={}\n",
                 why, head.UUID, head.Height);
}

}  // namespace

BlockPtr pullOneBlock(Pulls& pulls, uint64_t blk_uuid, FetchHandler done,
                      std::function<void()>& cancel) {
  if (BlockPtr detached = pulls.detached.Lookup(blk_uuid)) return detached;
  discovery::NodeList hosts = pulls.peers.Snapshot();
  std::vector<std::string> targets;
  for (const std::string& host : *hosts) targets.push_back(DeliveryTarget(host));
  pulls.channels.RetainOnly(targets);
  // Each peer asked holds one call of its budget until the fetch hands its
  // answer over; a peer without a call to spare is not asked this time.
  auto calls = std::make_shared<std::vector<platform::PeerBudget::Charge>>();
  std::vector<std::string> asked;
  for (const std::string& host : *hosts) {
    if (auto call = pulls.budget.Take(platform::PeerCost::Calls, host)) {
      calls->push_back(std::move(*call));
      asked.push_back(host);
    }
  }
  cancel = pulls.request(
      asked, blk_uuid,
      [&pulls, blk_uuid, calls, done = std::move(done)](std::optional<BlockAnswer> answer) {
        calls->clear();
        if (!answer) {
          done(platform::Unavailable(fmt::format("no peer answered for block {}", blk_uuid)), {});
          return;
        }
        done(fileFetched(pulls, blk_uuid, answer->buffer), answer->host);
      });
  return nullptr;
}

namespace {

// How a walk ended.
enum class WalkEnd {
  Reached,  // the next ancestor is in BlockCache: the branch is complete
  GivenUp,  // an ancestor did not come within kAncestorWait, or its fetch failed
  Refused,  // a fetched ancestor cannot be the parent of the block below it
};

using WalkEndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Calls `cancel` at `deadline`.
asio::awaitable<void> cancelAt(std::chrono::steady_clock::time_point deadline,
                               std::function<void()> cancel) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(kNoThrow);
  cancel();
}

// The walk of one pull back from its head along the parent links, one missing
// ancestor at a time, down to the first that BlockCache holds. Each fetch's
// answer arrives on a gRPC thread, and the walk asks for the next ancestor
// from there at once; the pull's task only hears of the end. Safe for
// concurrent use: a mutex guards the walk, so that the pull's watch over the
// wait for each ancestor (GiveUpIfLate) may end it from another thread.
class Walk : public std::enable_shared_from_this<Walk> {
 public:
  Walk(Pulls& pulls, std::string sender, const asio::any_io_executor& executor)
      : ended(executor, 1),
        pulls_(pulls),
        sender_(std::move(sender)),
        started_(std::chrono::steady_clock::now()) {}

  // Takes the walk's head, announced by its sender; false when it ended the
  // walk (over the budget).
  bool Begin(BlockPtr head) {
    std::lock_guard lock(mu_);
    if (!charge(*head, sender_)) return false;
    previous_uuid_ = head->ParentUUID;
    candidates_.push_back(std::move(head));
    return true;
  }

  // Goes on from the current ancestor: takes what BlockCacheDetached holds,
  // then starts the fetch of the first missing ancestor, or ends the walk.
  void Next() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (end_) return;
      if (pulls_.chain.Blocks().Contains(previous_uuid_)) return finish(WalkEnd::Reached);
      asked_at_ = std::chrono::steady_clock::now();
      const uint64_t uuid = previous_uuid_;
      lock.unlock();
      std::function<void()> cancel;
      auto on_answer = [walk = shared_from_this(), uuid](auto got, const std::string& host) {
        walk->fetched(uuid, std::move(got), host);
      };
      BlockPtr detached = pullOneBlock(pulls_, uuid, std::move(on_answer), cancel);
      lock.lock();
      if (end_) {
        // Given up while the fetch started: nobody else will cancel it.
        lock.unlock();
        if (cancel) cancel();
        return;
      }
      // Kept while the walk waits for this ancestor, for the pull to cancel
      // when it gives up on it.
      if (cancel && previous_uuid_ == uuid) cancel_ = std::move(cancel);
      if (detached == nullptr) return;  // fetched() goes on
      if (!take(detached, sender_)) return;
    }
  }

  // Ends the walk when its current ancestor has been awaited for
  // the pulls' ancestor wait, or the walk has lasted its time limit; otherwise, when to
  // look again.
  std::optional<std::chrono::steady_clock::time_point> GiveUpIfLate() {
    std::lock_guard lock(mu_);
    if (end_) return std::nullopt;
    auto due = std::min(asked_at_ + pulls_.ancestor_wait, started_ + pulls_.walk_time_limit);
    if (std::chrono::steady_clock::now() < due) return due;
    finish(WalkEnd::GivenUp);
    return std::nullopt;
  }

  // After the walk was given up: cancels the requests for the ancestor it
  // waited for once kFetchGiveUp has passed since they started, on a task of
  // its own (nothing to do if they have ended by then).
  void CancelFetchAt(const asio::any_io_executor& executor) {
    std::lock_guard lock(mu_);
    if (!cancel_) return;
    platform::Spawn(executor, "fetch give-up", platform::TaskLife::Short,
                    cancelAt(asked_at_ + kFetchGiveUp, std::move(cancel_)));
  }

  // Valid once `ended` has delivered: how the walk ended, and for a walk that
  // reached BlockCache, the branch (the head first) with the UUID below its
  // last block.
  WalkEnd End() const { return *end_; }
  std::vector<BlockPtr> TakeCandidates() {
    std::lock_guard lock(mu_);
    return std::move(candidates_);
  }
  uint64_t PreviousUUID() const { return previous_uuid_; }
  const std::string& Why() const { return why_; }

  // Gives the charges of the blocks back, once the branch is stored or dropped.
  void Release() {
    std::lock_guard lock(mu_);
    charges_.clear();
  }

  // Delivers once, when the walk ends.
  WalkEndChannel ended;

 private:
  void fetched(uint64_t uuid, platform::Result<BlockPtr> got, const std::string& host) {
    // No answer: the pull's watch decides.
    if (!got.ok() && got.error().IsUnavailable()) return;
    {
      std::lock_guard lock(mu_);
      // A late answer, after the walk ended: it is filed, nobody takes it.
      if (end_ || uuid != previous_uuid_) return;
      if (!got.ok()) return finish(WalkEnd::GivenUp);
      if (!take(got.value(), host.empty() ? sender_ : host)) return;
    }
    Next();
  }

  // Appends the ancestor `fetched`, charged to `peer`; false when it ended the
  // walk.
  bool take(BlockPtr fetched, const std::string& peer) {
    // Heights fall by one at every step, so the walk ends after at most
    // head->Height steps even if parent links run in a circle.
    if (auto why = notChildOf(*candidates_.back(), *fetched)) {
      why_ = std::move(*why);
      finish(WalkEnd::Refused);
      return false;
    }
    if (!charge(*fetched, peer)) return false;
    previous_uuid_ = fetched->ParentUUID;
    candidates_.push_back(std::move(fetched));
    return true;
  }

  // Charges `block` to `peer`, within the bound of one walk; when it cannot,
  // ends the walk as refused and false.
  bool charge(const Block& block, const std::string& peer) {
    const uint64_t bytes = blockchain::FootprintOf(block);
    const uint64_t walk_bound =
        pulls_.budget.Limits()[size_t(platform::PeerCost::WalkBytes)].per_peer;
    bool charged = bytes <= walk_bound - std::min(walk_bound, bytes_);
    if (charged) {
      auto held = std::find_if(charges_.begin(), charges_.end(),
                               [&](const auto& entry) { return entry.first == peer; });
      if (held != charges_.end()) {
        charged = held->second.Grow(bytes);
      } else if (auto taken = pulls_.budget.Take(platform::PeerCost::WalkBytes, peer, bytes)) {
        charges_.emplace_back(peer, std::move(*taken));
      } else {
        charged = false;
      }
    }
    if (!charged) {
      why_ = fmt::format("分支已持有 {} 字节, 超出拉取的内存预算", bytes_);
      finish(WalkEnd::Refused);
      return false;
    }
    bytes_ += bytes;
    return true;
  }

  // Ends the walk; one that did not reach BlockCache lets go of its blocks at
  // once, though a fetch may keep the walk itself a while longer.
  void finish(WalkEnd end) {
    end_ = end;
    if (end != WalkEnd::Reached) {
      std::vector<BlockPtr>().swap(candidates_);
      charges_.clear();
    }
    ended.try_send(boost::system::error_code{});
  }

  Pulls& pulls_;
  const std::string sender_;
  const std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::vector<BlockPtr> candidates_;
  // What the blocks of candidates_ are charged to: one charge per peer.
  std::vector<std::pair<std::string, platform::PeerBudget::Charge>> charges_;
  uint64_t bytes_ = 0;
  uint64_t previous_uuid_ = 0;
  std::chrono::steady_clock::time_point asked_at_{};
  std::function<void()> cancel_;  // the requests for the ancestor awaited
  std::optional<WalkEnd> end_;
  std::string why_;
};

// Gives `walk` up once an ancestor has been awaited for the pulls' ancestor wait. One
// timer for the whole walk, looking again only when the current ancestor's
// time would be up.
void watchWait(const std::shared_ptr<Walk>& walk, const std::shared_ptr<asio::steady_timer>& timer,
               std::chrono::steady_clock::time_point due) {
  timer->expires_at(due);
  timer->async_wait([walk, timer](boost::system::error_code error) {
    if (error) return;
    if (auto again = walk->GiveUpIfLate()) watchWait(walk, timer, *again);
  });
}

}  // namespace

namespace {

// Attaches the branch of a walk that reached BlockCache: stores it, offers its
// head to the chain and takes its blocks out of BlockCacheDetached; logs a
// branch that cannot be attached instead.
void attachBranch(Pulls& pulls, Walk& walk, const BlockPtr& head) {
  blockchain::BlockCacheMap& stored = pulls.chain.Blocks();
  std::vector<BlockPtr> candidates = walk.TakeCandidates();
  // However the branch fares below, the walk holds nothing once this ends.
  struct Released {
    Walk& walk;
    ~Released() { walk.Release(); }
  } released{walk};
  if (auto why = refuseBranch(stored, candidates, *stored.Lookup(walk.PreviousUUID()))) {
    pulls.stats.pulls_failed.Add();
    logRefused(*head, *why);
    return;
  }
  // Every block is in BlockCache before the head can name it, and before it
  // leaves BlockCacheDetached, so readers always find it in one of them.
  if (auto why = storeBranch(stored, candidates)) {
    pulls.stats.pulls_failed.Add();
    logRefused(*head, *why);
    return;
  }
  pulls.stats.pulls_completed.Add();
  pulls.stats.pull_depth.Observe(static_cast<double>(candidates.size()));
  if (pulls.chain.TrySwitchHead(head->UUID)) {
    platform::Logf("[ Switch] 已切换到拉取自网络的更长链, HEAD.UUID={}, HEAD.Height={}\n",
                   head->UUID, head->Height);
  }
  for (const BlockPtr& block : candidates) pulls.detached.Erase(block->UUID);
}

// Ends a pull whose walk has ended: attaches the branch of a walk that reached
// BlockCache, counts and logs one that did not.
void endPull(Pulls& pulls, Walk& walk, const BlockPtr& head,
             const asio::any_io_executor& executor) {
  if (walk.End() == WalkEnd::Reached) return attachBranch(pulls, walk, head);
  pulls.stats.pulls_failed.Add();
  if (walk.End() == WalkEnd::GivenUp) {
    // The fetch goes on: a late answer is still filed until kFetchGiveUp.
    walk.CancelFetchAt(executor);
  } else {
    logRefused(*head, walk.Why());
  }
}

}  // namespace

asio::awaitable<void> pull(Pulls& pulls, BlockPtr head, std::string sender) {
  auto executor = co_await asio::this_coro::executor;
  auto walk = std::make_shared<Walk>(pulls, std::move(sender), executor);
  if (walk->Begin(head)) {
    // The timer's handlers and its cancellation meet on a strand of their own.
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor));
    watchWait(walk, timer, std::chrono::steady_clock::now() + pulls.ancestor_wait);
    walk->Next();
    co_await walk->ended.async_receive(kNoThrow);
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  endPull(pulls, *walk, head, executor);
}

namespace {

// A pull that counts as running, and holds its pull slot, until it ends,
// however it ends.
asio::awaitable<void> countedPull(Pulls& pulls, BlockPtr head, std::string sender,
                                  [[maybe_unused]] platform::PeerBudget::Charge slot) {
  struct Running {
    std::atomic<size_t>& count;
    ~Running() { count.fetch_sub(1); }
  } running{pulls.running};
  co_await pull(pulls, std::move(head), std::move(sender));
}

}  // namespace

PullStart StartPull(const asio::any_io_executor& executor, Pulls& pulls, BlockPtr head,
                    const std::string& sender) {
  // Taken before it starts, so that a burst cannot pass the limit between the
  // test and the start.
  auto slot = pulls.budget.Take(platform::PeerCost::PullSlots, sender);
  if (!slot) {
    pulls.stats.pulls_refused.Add();
    const auto& limit = pulls.budget.Limits()[size_t(platform::PeerCost::PullSlots)];
    return pulls.budget.InUse(platform::PeerCost::PullSlots) >= limit.total
               ? PullStart::AllAtLimit
               : PullStart::SenderAtLimit;
  }
  pulls.stats.pulls_started.Add();
  // The usual announcement, a child of a block held already, has nothing to
  // fetch: it is attached here and now, without a task of its own to wait for.
  if (pulls.chain.Blocks().Contains(head->ParentUUID)) {
    Walk walk(pulls, sender, executor);
    if (walk.Begin(head)) walk.Next();
    endPull(pulls, walk, head, executor);
    return PullStart::Started;
  }
  pulls.running.fetch_add(1);
  platform::Spawn(executor, "pull", platform::TaskLife::Short,
                  countedPull(pulls, std::move(head), sender, std::move(*slot)));
  return PullStart::Started;
}

}  // namespace validator
