#include "monitor/block.hpp"

#include <fmt/core.h>

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "blockchain/json-forms.hpp"
#include "monitor/start.hpp"
#include "platform/http-router.hpp"
#include "platform/spawn.hpp"
#include "platform/url.hpp"

namespace monitor {

namespace {

using boost::asio::awaitable;
using platform::HttpRequest;
using platform::HttpResponse;

// Files the posted blocks that BlockCache does not hold among the detached
// blocks, in array order; a later block under the same UUID replaces an earlier.
awaitable<void> storeDetached(Sources sources, std::vector<blockchain::Block> blocks) {
  for (auto& block : blocks) {
    if (sources.chain.Blocks().Contains(block.UUID)) continue;
    sources.detached.Store(std::move(block));
  }
  co_return;
}

awaitable<void> blocksHandler(const Sources& sources, const HttpRequest& request,
                              HttpResponse& response) {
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
  platform::Spawn(co_await boost::asio::this_coro::executor, "store posted blocks",
                  platform::TaskLife::Short, storeDetached(sources, std::move(blocks)));
  platform::EmptyAnswer(response, 200);
}

awaitable<void> getBlocksUUIDHandler(const Sources& sources, const HttpRequest& request,
                                     HttpResponse& response) {
  auto pieces = platform::SplitPath(request.Path);
  auto uuid = pieces.size() == 3 ? parseDecimal<uint64_t>(pieces[2]) : std::nullopt;
  // A detached block is served before a chained one under the same UUID.
  blockchain::BlockPtr block;
  if (uuid) block = sources.detached.Lookup(*uuid);
  if (uuid && !block) block = sources.chain.Blocks().Lookup(*uuid);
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

void registerBlockService(platform::HttpRouter& server, const Sources& sources) {
  server.Handle("/blocks", onSources(sources, blocksHandler));
  server.Handle("/blocks/", onSources(sources, getBlocksUUIDHandler));
}

}  // namespace monitor
