#include "monitor/block.hpp"

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/json-forms.hpp"
#include "monitor/start.hpp"
#include "platform/http-router.hpp"
#include "platform/url.hpp"

namespace monitor {

namespace {

using boost::asio::awaitable;
using platform::HttpRequest;
using platform::HttpResponse;

// Files the posted blocks that BlockCache does not hold among the detached
// blocks, in array order; a later block under the same UUID replaces an earlier.
awaitable<void> storeDetached(std::vector<blockchain::Block> blocks) {
  for (auto& block : blocks) {
    if (blockchain::BlockCache.Contains(block.UUID)) continue;
    blockchain::BlockCacheDetached.Store(std::move(block));
  }
  co_return;
}

awaitable<void> blocksHandler(const HttpRequest& request, HttpResponse& response) {
  if (request.Method != "POST") {
    platform::ErrorAnswer(response, "只支持 POST", 405);
    co_return;
  }
  std::vector<blockchain::Block> blocks;
  if (auto decoded = platform::DecodeFirstJson(request.Body, blocks); !decoded.ok()) {
    platform::ErrorAnswer(response, fmt::format("无效的 JSON (error: {})", decoded.error().message),
                          400);
    co_return;
  }
  // The answer does not wait for the blocks to be stored.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, storeDetached(std::move(blocks)),
                        boost::asio::detached);
  platform::EmptyAnswer(response, 200);
}

awaitable<void> getBlocksUUIDHandler(const HttpRequest& request, HttpResponse& response) {
  auto pieces = platform::SplitPath(request.Path);
  auto uuid = pieces.size() == 3 ? parseDecimal<uint64_t>(pieces[2]) : std::nullopt;
  // A detached block is served before a chained one under the same UUID.
  blockchain::BlockPtr block;
  if (uuid) block = blockchain::BlockCacheDetached.Lookup(*uuid);
  if (uuid && !block) block = blockchain::BlockCache.Lookup(*uuid);
  if (!block) {
    platform::NotFoundAnswer(response);
    co_return;
  }
  // A block never changes once it has a UUID, so any cache may keep it.
  response.SetHeader("Cache-Control", "public, immutable, max-age=31536000");
  platform::JsonWriter writer(response.Body);
  blockchain::WriteJson(writer, *block);
  platform::JsonAnswer(response);
}

}  // namespace

void registerBlockService(platform::HttpRouter& server) {
  server.Handle("/blocks", blocksHandler);
  server.Handle("/blocks/", getBlocksUUIDHandler);
}

}  // namespace monitor
