/*
 * Builds the text of GET /metrics anew for each request and serves it beside the API reference and
 * the dashboard. StartOperator gives the HTTP server the router that OperatorRouter fills; a
 * request for /metrics reaches RenderMetrics, which takes the render functions one after another
 * over a single string. They read the figures that the node's subsystems keep and store nothing
 * themselves. The node runs on meanwhile, so two figures of one answer may come from slightly
 * different moments. Within a render function, Family opens a metric and its samples must follow
 * under the same name.
 */
#include "cmd/operator.hpp"

#include <dirent.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/dashboard.hpp"
#include "cmd/node.hpp"
#include "platform/clock.hpp"
#include "platform/http-server.hpp"
#include "platform/log.hpp"
#include "platform/metrics.hpp"
#include "vorneth_config/endpoints.hpp"

namespace cmd {

namespace {

using platform::HttpRequest;
using platform::HttpResponse;
using platform::MetricsText;

// Indexed by a counter's position in a route's by_class, so the order here must follow the order
// there, and by_class may have no more entries than this table.
constexpr std::string_view kStatusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// The resident set of this process in bytes, from /proc; 0 when unreadable.
uint64_t residentBytes() {
  // The file's first two numbers are the total and the resident size, both in pages; the first is
  // read only to get past it. With pages of 4,096 bytes, 2,560 resident pages give 10,485,760
  // bytes.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The descriptors this process holds open.
uint64_t openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  // Each descriptor is an entry named by its number; the entries "." and ".." are skipped by their
  // leading dot. The folder's own descriptor is among them: with 0, 1 and 2 open, it adds a fourth
  // entry, the loop counts 4 and the result is 3.
  uint64_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the one reading the folder
}

void renderChain(const Node& node, MetricsText& out) {
  // The head is taken once, so that the height and the age below describe the same block even if
  // the chain moves on between the two samples.
  blockchain::BlockPtr head = node.LocalChain.Head();
  const auto& chain = node.LocalChain.Counts();
  out.Family("vorneth_head_height", "gauge", "Height of the head block of this node's chain.");
  out.Sample("vorneth_head_height", uint64_t{head->Height});
  out.Family("vorneth_head_age_seconds", "gauge",
             "Seconds since the head block was mined, by its timestamp.");
  // Measured by this node's clock against the time the block carries, so a difference between the
  // two clocks shifts the age by as much. A block stamped 100.0 and read at 107.5 is 7.5 seconds
  // old.
  out.Sample("vorneth_head_age_seconds", platform::NowSeconds() - head->Timestamp);
  out.Family("vorneth_blocks_mined_total", "counter", "Blocks this node mined and stored.");
  out.Sample("vorneth_blocks_mined_total", chain.mined.Value());
  out.Family("vorneth_head_switches_total", "counter", "Times the head moved to another block.");
  out.Sample("vorneth_head_switches_total", chain.switches.Value());
  out.Family("vorneth_head_switch_depth_blocks", "histogram",
             "Blocks each head switch took off the chain (0 when the new head extends it).");
  out.Samples("vorneth_head_switch_depth_blocks", chain.switch_depth);
  out.Family("vorneth_detached_blocks", "gauge", "Blocks received but not attached to the chain.");
  out.Sample("vorneth_detached_blocks", uint64_t{node.BlockCacheDetached.Size()});
}

using Labelled = std::pair<std::string_view, const platform::Counter*>;

// One sample of the family `name` per counter, labelled `label`.
void labelledSamples(MetricsText& out, std::string_view name, std::string_view label,
                     std::initializer_list<Labelled> counters) {
  // The pointers lead to live counters inside the node, and each is read only as its sample is
  // written; the samples of one family are therefore not one joint snapshot.
  for (const auto& [value, counter] : counters) {
    out.Sample(name, counter->Value(), {{label, value}});
  }
}

void renderExchange(const Node& node, MetricsText& out) {
  // The pulls and the block delivery server share this one object: main passes its address to the
  // server at start-up.
  const validator::ExchangeStats& x = node.Pulls.stats;
  out.Family("vorneth_datagrams_received_total", "counter",
             "Block announcements received, by what became of them.");
  labelledSamples(out, "vorneth_datagrams_received_total", "result",
                  {{"accepted", &x.datagrams_accepted},
                   {"too_large", &x.datagrams_too_large},
                   {"undecodable", &x.datagrams_undecodable},
                   {"known", &x.datagrams_known}});
  out.Family("vorneth_pulls_total", "counter", "Pulls of missing blocks, by how they ended.");
  labelledSamples(out, "vorneth_pulls_total", "result",
                  {{"started", &x.pulls_started},
                   {"refused", &x.pulls_refused},
                   {"completed", &x.pulls_completed},
                   {"failed", &x.pulls_failed}});
  out.Family("vorneth_pull_depth_blocks", "histogram", "Blocks attached by each completed pull.");
  out.Samples("vorneth_pull_depth_blocks", x.pull_depth);
  out.Family("vorneth_getblock_calls_total", "counter",
             "GetBlock calls of peers answered, by result.");
  labelledSamples(out, "vorneth_getblock_calls_total", "result",
                  {{"served", &x.getblock_served}, {"not_found", &x.getblock_failed}});
}

void renderPoolAndPeers(const Node& node, MetricsText& out) {
  const auto& pool = node.LocalTxPool.Counts();
  out.Family("vorneth_pool_transactions", "gauge", "Transactions waiting in the pool.");
  out.Sample("vorneth_pool_transactions", uint64_t{node.LocalTxPool.Size()});
  out.Family("vorneth_transactions_added_total", "counter",
             "Transactions submitted to the monitor API that the pool took.");
  out.Sample("vorneth_transactions_added_total", pool.added.Value());
  out.Family("vorneth_transactions_refused_total", "counter",
             "Transactions submitted to the monitor API and refused, by reason.");
  labelledSamples(out, "vorneth_transactions_refused_total", "reason",
                  {{"pool_full", &pool.refused_full}, {"bad_body", &pool.refused_bad_body}});

  const auto& discovery = node.ActiveNodes.Counts();
  out.Family("vorneth_peers", "gauge",
             "Peers: the active list of the last discovery pass, and the hosts an administrator "
             "added.");
  // The two samples count separate lists, and nothing here takes out a host that stands in both,
  // so their sum need not be the number of distinct peers.
  out.Sample("vorneth_peers", uint64_t{node.ActiveNodes.Snapshot()->size()},
             {{"list", "active"}});
  out.Sample("vorneth_peers", uint64_t{node.AdministratorSpecifiedNodes.List().size()},
             {{"list", "administrator_specified"}});
  out.Family("vorneth_discovery_pass_duration_seconds", "histogram",
             "Duration of each discovery pass.");
  out.Samples("vorneth_discovery_pass_duration_seconds", discovery.pass_duration);
  out.Family("vorneth_pings_failed_total", "counter", "Reachability tests that failed.");
  out.Sample("vorneth_pings_failed_total", discovery.pings_failed.Value());
}

// The membership's counts and whether this node, reaching its active members,
// reaches more than half of it, itself included: what a submission that asks
// for a quorum needs.
void renderMembers(const Node& node, MetricsText& out) {
  // Counted once, so that both states and the quorum's argument come from the same reading.
  const discovery::Membership::Counts members = node.Members.Count();
  out.Family("vorneth_members", "gauge",
             "Nodes this node counts as the network, by state: listed by the last discovery "
             "pass (active), or silent without a goodbye for less than an hour (vanished).");
  out.Sample("vorneth_members", uint64_t{members.active}, {{"state", "active"}});
  out.Sample("vorneth_members", uint64_t{members.vanished}, {{"state", "vanished"}});
  out.Family("vorneth_quorum", "gauge",
             "1 while this node and its active members are more than half of the membership "
             "(itself included), else 0.");
  // The active members are passed as those reached. With 2 active and 3 vanished the membership is
  // 6 with this node, which reaches 3 of them: not more than half, so 0. With 3 active and 2
  // vanished it reaches 4 of 6, so 1.
  out.Sample("vorneth_quorum", uint64_t{node.Members.IsMajority(members.active) ? 1u : 0u});
}

// The three loops of renderPeerBudget run over this list, so a new kind of cost shows up in the
// metrics only once it is added here.
constexpr platform::PeerCost kPeerCosts[] = {
    platform::PeerCost::Calls, platform::PeerCost::AnswerBytes, platform::PeerCost::PullSlots,
    platform::PeerCost::WalkBytes, platform::PeerCost::Pings};

// Goes through the kinds once per family instead of writing all figures of a kind together,
// because the text format wants the samples of a family in one group.
void renderPeerBudget(const Node& node, MetricsText& out) {
  const platform::PeerBudget& budget = node.PeerBudget;
  out.Family("vorneth_peer_budget_in_use", "gauge",
             "What the node spends on all its peers now, by kind.");
  for (platform::PeerCost cost : kPeerCosts) {
    out.Sample("vorneth_peer_budget_in_use", budget.InUse(cost),
               {{"kind", platform::PeerCostName(cost)}});
  }
  out.Family("vorneth_peer_budget_limit", "gauge",
             "What the node may spend on one peer, and on all peers together, by kind.");
  for (platform::PeerCost cost : kPeerCosts) {
    // The numeric value of the kind is its index in the limits, so these must stand in the order
    // of the enumeration.
    const platform::PeerLimit& limit = budget.Limits()[static_cast<size_t>(cost)];
    out.Sample("vorneth_peer_budget_limit", limit.per_peer,
               {{"kind", platform::PeerCostName(cost)}, {"scope", "peer"}});
    out.Sample("vorneth_peer_budget_limit", limit.total,
               {{"kind", platform::PeerCostName(cost)}, {"scope", "all"}});
  }
  out.Family("vorneth_peer_budget_refused_total", "counter",
             "Charges to a peer refused because they would pass a limit, by kind.");
  for (platform::PeerCost cost : kPeerCosts) {
    out.Sample("vorneth_peer_budget_refused_total", budget.Refused(cost),
               {{"kind", platform::PeerCostName(cost)}});
  }
}

// The label may point into the route itself, so it is to be used only while the route is there, as
// inside the ForEach callbacks below.
std::string_view routeLabel(const platform::HttpServerStats::Route& route) {
  if (route.pattern.empty()) return "unmatched";
  return route.pattern;
}

void renderHttp(const Node& node, MetricsText& out) {
  // The api label keeps the servers apart: a pattern that two of them register gives two series,
  // not two samples with the same labels.
  const std::pair<std::string_view, const platform::HttpServerStats*> servers[] = {
      {"monitor", &node.MonitorHttp},
      {"user", &node.UserHttp},
      {"operator", &node.OperatorHttp},
  };
  out.Family("vorneth_http_requests_total", "counter",
             "HTTP requests answered, by API, route pattern and status class.");
  for (const auto& [api, stats] : servers) {
    stats->ForEach([&](const platform::HttpServerStats::Route& route) {
      std::string_view pattern = routeLabel(route);
      for (size_t c = 0; c < route.by_class.size(); ++c) {
        uint64_t count = route.by_class[c].Value();
        // Classes without an answer are left out, so a route with twelve 200s and one 404 writes
        // two samples, not five. A series first appears with its first answer, and a reader must
        // take a missing one as zero.
        if (count == 0) continue;
        out.Sample("vorneth_http_requests_total", count,
                   {{"api", api}, {"route", pattern}, {"code", kStatusClasses[c]}});
      }
    });
  }
  out.Family("vorneth_http_request_duration_seconds", "histogram",
             "Time from a complete request to its answer handed to the system, by API and "
             "route pattern.");
  // A second pass over the same servers, since the histogram is a family of its own and must not
  // be mixed with the request counts.
  for (const auto& [api, stats] : servers) {
    stats->ForEach([&](const platform::HttpServerStats::Route& route) {
      // A route without a measured request would otherwise fill the answer with a histogram of
      // zeros.
      if (route.latency.Count() == 0) return;
      std::string_view pattern = routeLabel(route);
      out.Samples("vorneth_http_request_duration_seconds", route.latency,
                  {{"api", api}, {"route", pattern}});
    });
  }
}

void renderBackup(const Node& node, MetricsText& out) {
  const BackupStats& b = node.Backups;
  out.Family("vorneth_backup_runs_total", "counter", "Backup cycles run, by result.");
  // Read once, so that the two results add up: 10 runs with 3 failed give 7 ok and 3 failed. It is
  // read before the runs, so that a cycle ending between the two reads is not subtracted without
  // having been counted.
  uint64_t failed = b.failed_runs.Value();
  out.Sample("vorneth_backup_runs_total", b.runs.Value() - failed, {{"result", "ok"}});
  out.Sample("vorneth_backup_runs_total", failed, {{"result", "failed"}});
  out.Family("vorneth_backup_rows_written_total", "counter", "Blocks written to the backup file.");
  out.Sample("vorneth_backup_rows_written_total", b.rows_written.Value());
  out.Family("vorneth_backup_duration_seconds", "histogram", "Duration of each backup cycle.");
  out.Samples("vorneth_backup_duration_seconds", b.duration);
  out.Family("vorneth_backup_last_success_timestamp_seconds", "gauge",
             "When the last backup cycle succeeded, in seconds since the epoch; 0 before the "
             "first.");
  // This and the loads below are separate reads, so an answer given while a cycle ends may pair
  // the time of one cycle with the head height of the next.
  out.Sample("vorneth_backup_last_success_timestamp_seconds", b.last_success.load());
  out.Family("vorneth_backup_failing", "gauge",
             "1 while the last backup cycle failed (the file cannot be written), else 0.");
  out.Sample("vorneth_backup_failing", uint64_t{b.failing.load() ? 1u : 0u});
  out.Family("vorneth_backup_head_height", "gauge",
             "Height of the newest head that the backup file holds.");
  out.Sample("vorneth_backup_head_height", b.head_height.load());
  out.Family("vorneth_restore_duration_seconds", "gauge",
             "Duration of the start-up restore from the backup file.");
  // Settled before the first request: main restores the chain before it starts the operator port.
  out.Sample("vorneth_restore_duration_seconds", b.restore_seconds.load());
  out.Family("vorneth_restore_rows_skipped", "gauge",
             "Rows of the backup file that the start-up restore left out.");
  out.Sample("vorneth_restore_rows_skipped", b.restore_rows_skipped.load());
}

void renderProcess(const Node& node, MetricsText& out) {
  out.Family("vorneth_process_resident_memory_bytes", "gauge", "Resident memory of the node.");
  out.Sample("vorneth_process_resident_memory_bytes", residentBytes());
  out.Family("vorneth_process_open_fds", "gauge", "Open file descriptors of the node.");
  out.Sample("vorneth_process_open_fds", openDescriptors());
  out.Family("vorneth_process_start_time_seconds", "gauge",
             "When the node started, in seconds since the epoch.");
  // Fixed for the life of the context, so a new value between two readings marks a restart, after
  // which the node's counters begin again.
  out.Sample("vorneth_process_start_time_seconds", node.StartTime);
}

}  // namespace

// The text goes into body, which is declared first so that it outlives its writer. The order of
// the calls sets only the order of the text, but each family must stay within one of these
// functions, or its samples would be split.
std::string RenderMetrics(const Node& node) {
  std::string body;
  MetricsText out(body);
  renderChain(node, out);
  renderExchange(node, out);
  renderPoolAndPeers(node, out);
  renderMembers(node, out);
  renderPeerBudget(node, out);
  renderHttp(node, out);
  renderBackup(node, out);
  renderProcess(node, out);
  return body;
}

// Each call fills a new router. The handler for /metrics keeps a reference to the node, which must
// therefore outlive the router.
std::shared_ptr<platform::HttpRouter> OperatorRouter(Node& node, BlockAnswerBounds bounds) {
  auto router = std::make_shared<platform::HttpRouter>();
  // No answer of this port is to be read as anything but its declared type:
  // transaction data and miner addresses inside JSON must never run as a page
  // or a script.
  router->SetAnswerHeader("X-Content-Type-Options", "nosniff");
  router->Handle("/metrics", platform::GetOnly([&node](const HttpRequest&, HttpResponse& response) {
                   response.Body = RenderMetrics(node);
                   // The version is that of the Prometheus text format, not of the node; a scraper
                   // goes by it to parse the body, so it must change if the rendered format does.
                   response.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
                 }));
  // Copied from the built-in document on the first call only. Every router's answers then share
  // this one string instead of copying it per request, which is why it is const.
  static const auto reference = std::make_shared<const std::string>(OpenApiDocument());
  router->Handle("/openapi.json", platform::GetOnly([](const HttpRequest&, HttpResponse& response) {
                   response.SharedBody = reference;
                   response.SetHeader("Content-Type", "application/json");
                   // Public and read only: a page of any origin may read it.
                   response.SetHeader("Access-Control-Allow-Origin", "*");
                 }));
  RegisterDashboard(*router, node, bounds);
  return router;
}

// The server counts its requests in OperatorHttp, which renderHttp reads back under the api
// "operator", so the scrapes of /metrics show up in the metrics themselves. The block answers keep
// their default bounds here.
void StartOperator(Node& node) {
  platform::StartHttpServer(
      node.Io, vorneth_config::kOperatorPort, OperatorRouter(node),
      [](const platform::Error& error) { platform::Logf("[Operator] Error: {}\n", error.message); },
      {}, &node.OperatorHttp);
}

}  // namespace cmd
