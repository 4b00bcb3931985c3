#include "validator/pull.hpp"

#include <fmt/core.h>

#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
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

// A pull's hand-over from its fetch task: the block, or null when the fetch
// failed or the wait ended.
using HandOverChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, BlockPtr)>;

// Runs pullOneBlock(uuid) on a task of its own and waits for its block for at
// most kAncestorWait. Null when the wait ends first, the fetch fails, or no
// peer answers. The fetch goes on after a time-out; its late block is filed.
asio::awaitable<BlockPtr> fetchAncestor(Pulls& pulls, uint64_t uuid) {
  auto executor = co_await asio::this_coro::executor;
  // The fetch and the timer race to put the first message into a channel
  // with room for one; one receive is cheaper than waiting on both.
  auto hand_over = std::make_shared<HandOverChannel>(executor, 1);
  platform::Spawn(
      executor, "fetch", pullOneBlock(pulls, uuid), [hand_over](platform::Result<BlockPtr> got) {
        // No answer: the pull's timer decides.
        if (!got.ok() && got.error().IsUnavailable()) return;
        hand_over->try_send(boost::system::error_code{}, got.ok() ? got.value() : BlockPtr{});
      });
  asio::steady_timer timer(executor, kAncestorWait);
  timer.async_wait([hand_over](boost::system::error_code error) {
    if (!error) hand_over->try_send(boost::system::error_code{}, BlockPtr{});
  });
  auto [error, fetched] = co_await hand_over->async_receive(kNoThrow);
  co_return fetched;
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

asio::awaitable<platform::Result<BlockPtr>> pullOneBlock(Pulls& pulls, uint64_t blk_uuid) {
  if (BlockPtr detached = pulls.detached.Lookup(blk_uuid)) co_return detached;
  discovery::NodeList hosts = pulls.peers.Snapshot();
  auto buffer = co_await RequestBlock(pulls.channels, *hosts, blk_uuid, kFetchGiveUp);
  if (!buffer)
    co_return platform::Unavailable(fmt::format("no peer answered for block {}", blk_uuid));
  co_return fileFetched(pulls, blk_uuid, *buffer);
}

asio::awaitable<void> pull(Pulls& pulls, BlockPtr head) {
  blockchain::BlockCacheMap& stored = pulls.chain.Blocks();
  std::vector<BlockPtr> candidates{head};
  uint64_t previous_uuid = head->ParentUUID;
  while (!stored.Contains(previous_uuid)) {
    BlockPtr fetched = co_await fetchAncestor(pulls, previous_uuid);
    if (!fetched) {
      pulls.stats.pulls_failed.Add();
      co_return;
    }
    // Heights fall by one at every step, so the walk ends after at most
    // head->Height steps even if parent links run in a circle.
    if (auto why = notChildOf(*candidates.back(), *fetched)) {
      pulls.stats.pulls_failed.Add();
      logRefused(*head, *why);
      co_return;
    }
    previous_uuid = fetched->ParentUUID;
    candidates.push_back(std::move(fetched));
  }
  if (auto why = refuseBranch(stored, candidates, *stored.Lookup(previous_uuid))) {
    pulls.stats.pulls_failed.Add();
    logRefused(*head, *why);
    co_return;
  }
  // Every block is in BlockCache before the head can name it, and before it
  // leaves BlockCacheDetached, so readers always find it in one of them.
  if (auto why = storeBranch(stored, candidates)) {
    pulls.stats.pulls_failed.Add();
    logRefused(*head, *why);
    co_return;
  }
  pulls.stats.pulls_completed.Add();
  pulls.stats.pull_depth.Observe(static_cast<double>(candidates.size()));
  if (pulls.chain.TrySwitchHead(head->UUID)) {
    platform::Logf("[ Switch] 已切换到拉取自网络的更长链, HEAD.UUID={}, HEAD.Height={}\n",
                   head->UUID, head->Height);
  }
  auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [&detached = pulls.detached, candidates = std::move(candidates)] {
    for (const BlockPtr& block : candidates) detached.Erase(block->UUID);
  });
}

namespace {

// A pull that counts as running until it ends, however it ends.
asio::awaitable<void> countedPull(Pulls& pulls, BlockPtr head) {
  struct Running {
    std::atomic<size_t>& count;
    ~Running() { count.fetch_sub(1); }
  } running{pulls.running};
  co_await pull(pulls, std::move(head));
}

}  // namespace

bool StartPull(const asio::any_io_executor& executor, Pulls& pulls, BlockPtr head) {
  // Counted before it starts, so that a burst cannot pass the limit between the
  // test and the start.
  if (pulls.running.fetch_add(1) >= kMaxRunningPulls) {
    pulls.running.fetch_sub(1);
    pulls.stats.pulls_refused.Add();
    return false;
  }
  pulls.stats.pulls_started.Add();
  platform::Spawn(executor, "pull", platform::TaskLife::Short, countedPull(pulls, std::move(head)));
  return true;
}

}  // namespace validator
