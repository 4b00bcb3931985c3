#include "monitor/chain.hpp"

#include "blockchain/chain.hpp"
#include "monitor/start.hpp"
#include "platform/http-router.hpp"
#include "platform/json.hpp"

namespace monitor {

namespace {

// Any method: the head block's UUID as a bare JSON number.
boost::asio::awaitable<void> getHeadHandler(const Sources& sources, const platform::HttpRequest&,
                                            platform::HttpResponse& response) {
  platform::JsonWriter writer(response.Body);
  writer.Uint(sources.chain.HeadUUID());
  platform::JsonAnswer(response);
  co_return;
}

}  // namespace

void registerChainService(platform::HttpRouter& server, const Sources& sources) {
  server.Handle("/head", onSources(sources, getHeadHandler));
}

}  // namespace monitor
