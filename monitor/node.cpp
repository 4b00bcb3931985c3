#include "monitor/node.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/membership.hpp"
#include "discovery/peers.hpp"
#include "monitor/start.hpp"
#include "platform/http-router.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/url.hpp"

namespace monitor {

namespace {

using boost::asio::awaitable;
using platform::HttpRequest;
using platform::HttpResponse;

// Active hosts first, in the order of ActiveNodes, each matched with at most
// one equal administrator-specified host; then the administrator-specified
// hosts that are not active. null when there is none.
void listPeers(const Sources& sources, HttpResponse& response) {
  std::vector<std::string> admin_specified = sources.admin_specified.List();
  discovery::NodeList active = sources.active_nodes.Snapshot();
  platform::JsonWriter writer(response.Body);
  auto entry = [&](const std::string& host, bool administrator_specified, bool reachable) {
    writer.BeginObject();
    writer.Key("Host");
    writer.String(host);
    writer.Key("AdministratorSpecified");
    writer.Bool(administrator_specified);
    writer.Key("Reachable");
    writer.Bool(reachable);
    writer.EndObject();
  };
  if (active->empty() && admin_specified.empty()) {
    writer.Null();
    return platform::JsonAnswer(response);
  }
  writer.BeginArray();
  for (const auto& host : *active) {
    auto match = std::find(admin_specified.begin(), admin_specified.end(), host);
    bool matched = match != admin_specified.end();
    if (matched) admin_specified.erase(match);
    entry(host, matched, true);
  }
  for (const auto& host : admin_specified) entry(host, true, false);
  writer.EndArray();
  platform::JsonAnswer(response);
}

// Adds the posted hosts to the administrator-specified ones, except addresses
// of this machine. No reachability test: the next discovery pass makes it.
// When this machine's addresses cannot be read (the process is out of
// descriptors, say), nothing is added and the answer is 500.
void addPeers(const Sources& sources, const HttpRequest& request, HttpResponse& response) {
  std::vector<std::string> hosts;
  if (!platform::DecodeFirstJson(request.Body, hosts).ok()) {
    return platform::ErrorAnswer(response, "Bad request", 400);
  }
  std::vector<std::string> remote;
  for (auto& host : hosts) {
    auto ip = platform::ParseIP(host);
    auto local = ip ? platform::IsLocalAddress(*ip) : platform::Result<bool>(false);
    if (!local.ok()) {
      return platform::ErrorAnswer(
          response, fmt::format("无法读取本机的网络地址: {}", local.error().message), 500);
    }
    if (!*local) remote.push_back(std::move(host));
  }
  sources.admin_specified.Add(remote);
  platform::EmptyAnswer(response, 201);
}

awaitable<void> peersHandler(const Sources& sources, const HttpRequest& request,
                             HttpResponse& response) {
  if (request.Method == "GET") {
    listPeers(sources, response);
  } else if (request.Method == "POST") {
    addPeers(sources, request, response);
  } else {
    platform::NotFoundAnswer(response);
  }
  co_return;
}

// Removes the host named by the piece after "/peers/"; further pieces are
// ignored. Only the administrator-specified list changes.
void deletePeersHostHandler(const Sources& sources, const HttpRequest& request,
                            HttpResponse& response) {
  std::string host(platform::SplitPath(request.Path)[2]);
  sources.admin_specified.Remove({host});
  platform::Logf("[Monitor] 删除 Peer: {}\n", platform::Escaped{host});
  platform::EmptyAnswer(response, 204);
}

awaitable<void> peersHostHandler(const Sources& sources, const HttpRequest& request,
                                 HttpResponse& response) {
  if (request.Method == "DELETE") {
    deletePeersHostHandler(sources, request, response);
  } else {
    platform::NotFoundAnswer(response);
  }
  co_return;
}

// The members as Membership::List gives them: the active ones first. An empty
// membership is [] (not null, unlike the peers).
void listMembers(const Sources& sources, HttpResponse& response) {
  platform::JsonWriter writer(response.Body);
  writer.BeginArray();
  for (const discovery::Member& member : sources.members.List()) {
    discovery::WriteJson(writer, member);
  }
  writer.EndArray();
  platform::JsonAnswer(response);
}

awaitable<void> membersHandler(const Sources& sources, const HttpRequest& request,
                               HttpResponse& response) {
  if (request.Method == "GET") {
    listMembers(sources, response);
  } else {
    platform::NotFoundAnswer(response);
  }
  co_return;
}

// The administrator knows that the vanished members are gone for good: they
// stop counting at once instead of an hour after they were last seen.
awaitable<void> membersVanishedHandler(const Sources& sources, const HttpRequest& request,
                                       HttpResponse& response) {
  if (request.Method != "DELETE") {
    platform::NotFoundAnswer(response);
    co_return;
  }
  size_t forgotten = sources.members.ForgetVanished();
  platform::Logf("[Monitor] 管理员清除了 {} 个失联节点\n", forgotten);
  platform::JsonWriter writer(response.Body);
  writer.BeginObject();
  writer.Key("Forgotten");
  writer.Uint(forgotten);
  writer.EndObject();
  platform::JsonAnswer(response);
}

}  // namespace

void registerNodeService(platform::HttpRouter& server, const Sources& sources) {
  server.Handle("/peers", onSources(sources, peersHandler));
  server.Handle("/peers/", onSources(sources, peersHostHandler));
  server.Handle("/members", onSources(sources, membersHandler));
  server.Handle("/members/vanished", onSources(sources, membersVanishedHandler));
}

}  // namespace monitor
