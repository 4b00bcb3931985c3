#include "monitor/tx.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "blockchain/chain.hpp"
#include "blockchain/json-forms.hpp"
#include "blockchain/tx-pool.hpp"
#include "monitor/start.hpp"
#include "platform/http-router.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

namespace monitor {

namespace {

using boost::asio::awaitable;
using platform::HttpRequest;
using platform::HttpResponse;

// Hands one posted transaction to the pool; 201 whatever the pool makes of it,
// unless the pool is full, which the client hears so that it can try later.
void postTransactionsHandler(const Sources& sources, const HttpRequest& request,
                             HttpResponse& response) {
  blockchain::Transaction tx;
  if (!platform::DecodeFirstJson(request.Body, tx).ok()) {
    sources.tx_pool.Counts().refused_bad_body.Add();
    return platform::ErrorAnswer(response, "无法解析的 transaction", 400);
  }
  if (!sources.tx_pool.TryAdd(std::move(tx))) {
    return platform::ErrorAnswer(response, "交易池已满, 请稍后再试", 503);
  }
  platform::EmptyAnswer(response, 201);
}

awaitable<void> transactionsHandler(const Sources& sources, const HttpRequest& request,
                                    HttpResponse& response) {
  if (request.Method == "POST") {
    postTransactionsHandler(sources, request, response);
  } else {
    platform::NotFoundAnswer(response);
  }
  co_return;
}

// The last GET /owners answer and the index tip it was written at. On a long
// chain the answer is hundreds of kilobytes of JSON, and it only changes when
// the index moves (about once a second), so clients that ask again meanwhile
// get the same body, sent from the one copy. Safe for concurrent use.
class OwnersAnswer {
 public:
  // The body written at `tip`, or null.
  std::shared_ptr<const std::string> Find(uint64_t tip) const {
    std::lock_guard lock(mu_);
    return tip == tip_ ? body_ : nullptr;
  }

  void Keep(uint64_t tip, std::shared_ptr<const std::string> body) {
    std::lock_guard lock(mu_);
    tip_ = tip;
    body_ = std::move(body);
  }

 private:
  mutable std::mutex mu_;
  uint64_t tip_ = 0;
  std::shared_ptr<const std::string> body_;
};

// Any method: the owners of the chain, an empty array when there is none.
awaitable<void> getOwnersHandler(const Sources& sources, OwnersAnswer& kept,
                                 HttpResponse& response) {
  uint64_t tip = sources.chain.OwnerIndexTip();
  auto body = kept.Find(tip);
  if (!body) {
    std::string written;
    platform::JsonWriter writer(written);
    writer.BeginArray();
    for (const auto& entry : sources.chain.ListOwners()) blockchain::WriteJson(writer, entry);
    writer.EndArray();
    written.push_back('\n');
    body = std::make_shared<const std::string>(std::move(written));
    // Kept only when the index did not move while the list was read.
    if (sources.chain.OwnerIndexTip() == tip) kept.Keep(tip, body);
  }
  platform::SharedJsonAnswer(response, std::move(body));
  co_return;
}

// The owner's transactions in the chain; null when it has none there.
void getOwnersOwnerIDTransactionsHandler(const Sources& sources, std::string_view owner_text,
                                         HttpResponse& response) {
  auto owner = parseDecimal<uint32_t>(owner_text);
  if (!owner) return platform::NotFoundAnswer(response);
  platform::Logf("[Monitor] 被请求查询的交易记录 OwnerID={}\n", *owner);
  auto owned = sources.chain.ListTxsOwnedBy(*owner);
  platform::JsonWriter writer(response.Body);
  if (!owned) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const auto& tx : *owned) blockchain::WriteJson(writer, tx);
    writer.EndArray();
  }
  platform::JsonAnswer(response);
}

// Any method: paths of the form /owners/ID/transactions go to the owner's
// transactions; every other path below /owners/ is logged and not found.
awaitable<void> ownersPathHandler(const Sources& sources, const HttpRequest& request,
                                  HttpResponse& response) {
  auto pieces = platform::SplitPath(request.Path);
  if (pieces.size() == 4 && pieces[1] == "owners" && pieces[3] == "transactions") {
    getOwnersOwnerIDTransactionsHandler(sources, pieces[2], response);
  } else {
    platform::Logf("[Monitor] 无效的路径: {}\n", platform::Escaped{request.Path});
    platform::NotFoundAnswer(response);
  }
  co_return;
}

}  // namespace

void registerTxService(platform::HttpRouter& server, const Sources& sources) {
  server.Handle("/transactions", onSources(sources, transactionsHandler));
  server.Handle("/owners", [sources, kept = std::make_shared<OwnersAnswer>()](
                               const HttpRequest&, HttpResponse& response) {
    return getOwnersHandler(sources, *kept, response);
  });
  server.Handle("/owners/", onSources(sources, ownersPathHandler));
}

}  // namespace monitor
