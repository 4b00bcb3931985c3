// The chain pull: the receiving node walks back from a received block along
// its parent links, fetches each ancestor it lacks from the active peers (over
// the transport), and once the walk reaches a block of BlockCache attaches the
// branch and offers its tip to the chain as the new head. Used by the pickup
// loop.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "discovery/peers.hpp"
#include "platform/peer-budget.hpp"
#include "platform/result.hpp"
#include "validator/transport.hpp"
#include "vorneth_config/peer-limits.hpp"

namespace validator {

// How long a pull waits for each missing ancestor before it gives up.
inline constexpr std::chrono::seconds kAncestorWait{1};

// How long a fetch waits for the first answer of its peers. At this point it
// cancels its requests and ends, so that no call to a silent peer stays open;
// an answer that comes after the pull gave up but before this is still kept.
inline constexpr std::chrono::seconds kFetchGiveUp{5};

// How long one pull's walk may last as a whole. A catch-up of a million blocks
// from honest peers takes about two and a half minutes here; a peer that
// answers each ancestor just before kAncestorWait ends could otherwise hold a
// pull for as many seconds as the height it claims.
inline constexpr std::chrono::minutes kWalkTimeLimit{15};

// Starts the requests of one fetch of `blk_uuid` from `hosts`, as RequestBlock
// does; returns the function that cancels them.
using BlockRequester = std::function<std::function<void()>(
    const std::vector<std::string>& hosts, uint64_t blk_uuid, BlockAnswerHandler done)>;

// What a node's pulls work with, all owned by the node's context: the chain
// they extend (its store is BlockCache), BlockCacheDetached, the active peers
// they ask and the channels to them, the budget that every pull, walk and
// fetch is charged to; and the count of running pulls. Safe for concurrent use
// by any number of pulls. Not copyable.
struct Pulls {
  Pulls(blockchain::Chain& chain, blockchain::BlockCacheMap& detached,
        const discovery::ActiveNodeList& peers, PeerChannels& channels,
        platform::PeerBudget& budget)
      : chain(chain),
        detached(detached),
        peers(peers),
        channels(channels),
        budget(budget),
        request([&channels](const std::vector<std::string>& hosts, uint64_t blk_uuid,
                            BlockAnswerHandler done) {
          return RequestBlock(channels, hosts, blk_uuid, std::move(done));
        }) {}
  Pulls(const Pulls&) = delete;
  Pulls& operator=(const Pulls&) = delete;

  blockchain::Chain& chain;
  blockchain::BlockCacheMap& detached;
  const discovery::ActiveNodeList& peers;
  PeerChannels& channels;
  platform::PeerBudget& budget;
  // RequestBlock over `channels`; a test may put a stand-in here before the
  // first pull.
  BlockRequester request;
  // kWalkTimeLimit and kAncestorWait; a test may change them before the first
  // pull.
  std::chrono::steady_clock::duration walk_time_limit = kWalkTimeLimit;
  std::chrono::steady_clock::duration ancestor_wait = kAncestorWait;
  // Pulls started by StartPull that are still running.
  std::atomic<size_t> running{0};
  ExchangeStats stats;
};

// Pulls the branch that ends in the received block `head` (already filed in
// BlockCacheDetached), announced by `sender` (a listed peer, or the key of the
// unlisted senders). The walk ends at the first ancestor held by BlockCache;
// an ancestor not arriving within pulls.ancestor_wait, the walk lasting longer than
// pulls.walk_time_limit, its blocks passing their budget (each charged to the peer
// whose answer it came in, the head and the blocks taken from
// BlockCacheDetached to `sender`), or a fetch failing, ends the pull with
// nothing attached, the first two silently. A walk that ends lets go of its
// blocks and their charges at once, however it ends. A complete branch is
// stored in BlockCache, the head switched to `head` if it is higher ("[ Switch]"
// line), and its blocks removed from BlockCacheDetached. A branch whose
// heights do not step by one down to BlockCache, that claims UUID 0, or that
// would replace a different stored block (one that another pull stores
// meanwhile included: the blocks below it stay stored) is not attached and is
// logged.
boost::asio::awaitable<void> pull(Pulls& pulls, blockchain::BlockPtr head, std::string sender);

// At most this many pulls run at once (the budget's total of pull slots), so
// that a flood of datagrams cannot turn into a flood of requests to the peers.
// An honest node starts one pull per announcement above its head, and a pull
// of thousands of blocks takes seconds; a block that gets no pull of its own
// stays detached, where the pull of the next announcement finds it.
inline constexpr size_t kMaxRunningPulls = vorneth_config::kPullSlotsInAll;

// What StartPull did.
enum class PullStart {
  Started,
  SenderAtLimit,  // `sender` holds all the pull slots one sender may hold
  AllAtLimit,     // every pull slot of the node is taken
};

// Starts pull(pulls, head, sender) on `executor` when `sender` and the node
// have a pull slot to spare in pulls.budget; the pull holds it until it ends.
// A `head` whose parent BlockCache holds has nothing to fetch: its pull runs
// to its end on the caller's thread before this returns.
// `sender` is the listed peer that announced `head`, or
// vorneth_config::kUnlistedSenders for any other sender.
PullStart StartPull(const boost::asio::any_io_executor& executor, Pulls& pulls,
                    blockchain::BlockPtr head, const std::string& sender);

// The block `blk_uuid` from BlockCacheDetached, without network traffic; when
// it is not there, null, and the block is asked of every host of ActiveNodes
// that has a call to spare in the budget at once (pulls.request), taking the
// first answer and cancelling the other requests; the channels to hosts no
// longer active are closed. `done` then runs once, on a gRPC thread, and must
// not block. A decoded answer is filed in BlockCacheDetached unless an entry
// exists ("拉取到区块" line); if BlockCache holds the block by then, that copy
// is handed over instead, with the host that answered. Fails, with the
// "拉取区块失败" line, when the answer does not decode or holds another block
// (a corruption error); fails with an unavailable error, without a line, when
// no peer answered: every request failed, none could be charged, or `cancel`
// was called first. `cancel` is set to the function that cancels the requests
// still running: a pull that gives up on the block calls it when kFetchGiveUp
// has passed since the request. A pull runs one per missing ancestor, one at a
// time.
using FetchHandler =
    std::function<void(platform::Result<blockchain::BlockPtr>, const std::string& host)>;
blockchain::BlockPtr pullOneBlock(Pulls& pulls, uint64_t blk_uuid, FetchHandler done,
                                  std::function<void()>& cancel);

}  // namespace validator
