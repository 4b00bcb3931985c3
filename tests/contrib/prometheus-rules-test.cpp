// The alerting rules in contrib/prometheus as Prometheus's own tool reads them,
// and their unit tests run by it: each rule is tested at a time when it fires
// and at one when it does not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "tests/support/run-program.hpp"

namespace {

using testing_support::RunProgram;

const std::string kDir = std::string(VORNETH_SOURCE_DIR) + "/contrib/prometheus/";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool PromtoolInstalled() { return RunProgram({"promtool", "--version"}).ExitStatus == 0; }

TEST(PrometheusRulesTest, PromtoolAcceptsTheRulesAndTheirTestsPass) {
  if (!PromtoolInstalled())
    GTEST_SKIP() << "promtool is missing (scripts/install-deps installs prometheus)";
  auto checked = RunProgram({"promtool", "check", "rules", kDir + "vorneth-rules.yml"});
  EXPECT_EQ(checked.ExitStatus, 0) << checked.Out << checked.Err;
  auto tested = RunProgram({"promtool", "test", "rules", kDir + "vorneth-rules-test.yml"});
  EXPECT_EQ(tested.ExitStatus, 0) << tested.Out << tested.Err;
}

TEST(PrometheusRulesTest, EveryRuleIsTestedFiringAndNotFiring) {
  std::string rules = Slurp(kDir + "vorneth-rules.yml");
  std::string tests = Slurp(kDir + "vorneth-rules-test.yml");
  // For each alert: evaluations that expect it, and evaluations that expect none.
  std::map<std::string, std::pair<int, int>> evaluations;
  std::regex alert("\n *- alert: ([A-Za-z]+)\n");
  for (std::sregex_iterator it(rules.begin(), rules.end(), alert), end; it != end; ++it)
    evaluations[(*it)[1]];
  ASSERT_EQ(evaluations.size(), 9u) << rules;

  std::regex evaluation("- eval_time: [^\n]*\n *alertname: ([A-Za-z]+)\n( *exp_alerts:)?");
  for (std::sregex_iterator it(tests.begin(), tests.end(), evaluation), end; it != end; ++it) {
    ASSERT_TRUE(evaluations.count((*it)[1])) << "a test of an alert that no rule has: " << (*it)[1];
    auto& [firing, quiet] = evaluations[(*it)[1]];
    ++((*it)[2].matched ? firing : quiet);
  }
  for (const auto& [name, counts] : evaluations) {
    EXPECT_GE(counts.first, 1) << name << " is never tested firing";
    EXPECT_GE(counts.second, 1) << name << " is never tested quiet";
  }
}

}  // namespace
