// The operator port: GET /metrics of a running node, read as Prometheus reads
// it (promtool), against the node's own monitor API; the membership's gauges;
// and the text form that the metrics are written in.
#include "cmd/operator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "cmd/node.hpp"
#include "discovery/membership.hpp"
#include "platform/http-server.hpp"
#include "platform/metrics.hpp"
#include "tests/support/node-process.hpp"
#include "tests/support/run-program.hpp"
#include "tests/support/temp-dir.hpp"
#include "tests/support/test-node.hpp"
#include "vorneth_config/endpoints.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::NodeProcess;
using testing_support::TempDir;

// The value of the sample written exactly as `series` (name and labels), or -1.
double sampleOf(const std::string& text, const std::string& series) {
  // The leading newline and trailing space make the match cover a whole series, so a longer name
  // that merely ends or starts with `series` is not taken. A sample on the very first line of the
  // text is not found. The 2 skips that newline and space, and stod stops at the end of the
  // number.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(OperatorTest, MetricsOfARunningNodePassPromtoolAndMatchItsApi) {
  TempDir tmp;
  NodeProcess node(tmp.path());
  ASSERT_TRUE(node.WaitForHeight(2, 60s)) << node.Log();
  // These calls are a lower bound for the /head counter checked below, which may also hold other
  // requests. The unknown route after them feeds the "unmatched" series.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.Get("/head"));
  EXPECT_FALSE(node.Get("/no-such-route"));
  auto metrics = node.Get("/metrics", vorneth_config::kOperatorPort);
  auto head = node.Head();
  ASSERT_TRUE(metrics && head) << node.Log();

  const auto file = tmp / "metrics.txt";
  std::ofstream(file) << *metrics;
  // The path is handed to sh as $0 and quoted there, so no character in it can change the script.
  // promtool reads the metrics from its standard input.
  auto checked = testing_support::RunProgram(
      {"sh", "-c", "promtool check metrics < \"$0\"", file}, 30s);
  EXPECT_EQ(checked.ExitStatus, 0) << checked.Out << checked.Err;

  // Read before the head: the chain only grows while a node runs alone.
  double height = sampleOf(*metrics, "vorneth_head_height");
  EXPECT_GE(height, 2);
  EXPECT_LE(height, head->Height);
  // The node starts in an empty directory and runs alone, so it mined each block above genesis
  // itself. Blocks that left the chain can push the count above the height.
  EXPECT_GE(sampleOf(*metrics, "vorneth_blocks_mined_total"), height);
  EXPECT_GE(sampleOf(*metrics,
                     R"(vorneth_http_requests_total{api="monitor",route="/head",code="2xx"})"),
            3);
  EXPECT_GE(sampleOf(*metrics,
                     R"(vorneth_http_requests_total{api="monitor",route="unmatched",code="4xx"})"),
            1);
  // 1 << 20 is one MiB, a floor that catches a size written in a larger unit than bytes.
  EXPECT_GT(sampleOf(*metrics, "vorneth_process_resident_memory_bytes"), 1 << 20);
  double started = sampleOf(*metrics, "vorneth_process_start_time_seconds");
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The 120 seconds cover the wait of up to 60 for the height and the 30 that promtool may take,
  // with some slack.
  EXPECT_GT(started, now - 120);
  EXPECT_LE(started, now);
}

// The quorum is more than half of the membership, this node included: a node
// that reaches exactly half of it has none.
TEST(OperatorTest, MembershipGaugesAndTheQuorum) {
  constexpr uint64_t kAt = 1765700000;
  struct Case {
    const char* what;
    // Both counts leave this node out, so the membership has active + vanished + 1 nodes, of which
    // active + 1 are reached.
    size_t active, vanished;
    int quorum;
  };
  // For "two of four" one active and two vanished nodes make four with this one. Two are reached,
  // which is not more than half, so the gauge is 0. With two active and one vanished, three of
  // four are reached and it is 1.
  const Case cases[] = {
      {"alone, remembering no other node", 0, 0, 1},
      {"two of three", 1, 1, 1},
      {"two of four: half", 1, 2, 0},
      {"one of two: half", 0, 1, 0},
      {"three of four", 2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a membership that remembers nothing of the case before. The case with one
    // other node follows one with three, and leftovers would raise its vanished count.
    cmd::Node& node = testing_support::KeptNode();
    std::vector<discovery::Sighting> all, active;
    for (size_t i = 0; i < c.active + c.vanished; ++i) {
      all.push_back({"node-" + std::to_string(i), {"10.0.0." + std::to_string(i + 1)}});
      if (i < c.active) active.push_back(all.back());
    }
    // The order matters: the first pass makes every node known, and the second lists just the
    // active ones, so the rest turn from active to vanished.
    node.Members.PassEnded(all, kAt);
    node.Members.PassEnded(active, kAt + 10);

    std::string metrics = cmd::RenderMetrics(node);
    EXPECT_THAT(metrics, HasSubstr("\n# TYPE vorneth_members gauge\n"));
    EXPECT_THAT(metrics, HasSubstr("\n# TYPE vorneth_quorum gauge\n"));
    EXPECT_EQ(sampleOf(metrics, R"(vorneth_members{state="active"})"), c.active);
    // A missing series reads as -1, so a gauge that should be 0 must still be written.
    EXPECT_EQ(sampleOf(metrics, R"(vorneth_members{state="vanished"})"), c.vanished);
    EXPECT_EQ(sampleOf(metrics, "vorneth_quorum"), c.quorum);
  }
}

TEST(MetricsTextTest, HistogramsAndLabelsAreWrittenAsPrometheusReadsThem) {
  static const double kBounds[] = {1, 2.5};
  platform::Histogram histogram(kBounds);
  // A value on a bound falls into that bound's bucket (le: less or equal).
  for (double value : {0.5, 1.0, 2.0, 2.5, 7.0}) histogram.Observe(value);
  std::string text;
  platform::MetricsText out(text);
  out.Family("x_seconds", "histogram", "Help with a \\ and a\nline feed.");
  out.Samples("x_seconds", histogram, {{"path", "a\"b\\c\nd"}});
  // Buckets are cumulative: 0.5 and 1.0 give 2, then 2.0 and 2.5 raise that to 4, and 7.0 shows up
  // in +Inf alone, which equals the count of 5. Help text escapes backslash and line feed; label
  // values escape the double quote as well.
  EXPECT_EQ(text,
            "# HELP x_seconds Help with a \\\\ and a\\nline feed.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"1\"} 2\n"
            "x_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"2.5\"} 4\n"
            "x_seconds_bucket{path=\"a\\\"b\\\\c\\nd\",le=\"+Inf\"} 5\n"
            "x_seconds_sum{path=\"a\\\"b\\\\c\\nd\"} 13\n"
            "x_seconds_count{path=\"a\\\"b\\\\c\\nd\"} 5\n");
}

TEST(MetricsTextTest, ServerStatsCountEachRouteByStatusClass) {
  platform::HttpServerStats stats;
  stats.Bind({"/head", "/blocks/"});
  // The first argument is the index of the bound pattern, and 2, one past the last, stands for
  // requests that matched none.
  stats.Record(0, 200, 0.001);
  stats.Record(1, 404, 0.002);
  stats.Record(2, 404, 0.003);  // no pattern matched
  stats.Record(1, 503, 0.004);
  std::vector<std::string> seen;
  stats.ForEach([&](const platform::HttpServerStats::Route& route) {
    std::string counts;
    // One digit per status class, from 1xx to 5xx: /blocks/ got a 404 and a 503, hence 00011 with
    // two latencies. The unmatched route has an empty pattern, so its entry begins with a space.
    for (const auto& counter : route.by_class) counts += std::to_string(counter.Value());
    seen.push_back(route.pattern + " " + counts + " " + std::to_string(route.latency.Count()));
  });
  EXPECT_THAT(seen, testing::ElementsAre("/head 01000 1", "/blocks/ 00011 2", " 00010 1"));
}

}  // namespace
