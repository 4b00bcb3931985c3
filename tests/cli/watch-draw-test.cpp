// The live view's screen drawn from a fixed model: what a terminal of a given
// size shows, whatever the node and its peers send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/text.hpp"
#include "cli/watch.hpp"

namespace {

using testing::Contains;
using testing::HasSubstr;

// Blocks `gaps` seconds apart (oldest gap first), the head at `now` - 1.
cli::WatchModel ModelWithGaps(const std::vector<double>& gaps, double now) {
  // The chain is built newest first: the head goes in before the loop, which takes the gaps from
  // last to first. UUIDs are 100 plus the height, so five gaps give a head of height 5 with UUID
  // 105 and parent 104.
  cli::WatchModel model;
  model.Node = "localhost";
  model.Answered = true;
  double time = now - 1;
  uint32_t height = static_cast<uint32_t>(gaps.size());
  model.Chain.push_back({time, "host-1", 100 + height, 99 + height, height, 0});
  for (size_t i = gaps.size(); i-- > 0;) {
    time -= gaps[i];
    --height;
    model.Chain.push_back({time, "host-1", 100u + height, 99u + height, height, 0});
  }
  return model;
}

// Each line gets its own newline, so an expected text can span several rows and also pin where a
// row ends.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(WatchDrawTest, ChartScalesPastOneLongPauseAndMarksIt) {
  const double now = 1'800'000'000;
  // Median 1 s: the top is 4 s, so the 30 s pause is cut off and marked.
  auto lines = DrawWatch(ModelWithGaps({1, 1, 30, 1, 2}, now), now, 100, 40);
  // Six rows share the 4 s: a 1 s gap needs 1.5 cells and is drawn with 2, the 2 s gap gets 3.
  std::string screen = Joined(lines);
  EXPECT_THAT(screen, HasSubstr("Block intervals, oldest left: 5 of 60\n"
                                "   4.0 s |  ^\n"
                                "         |  #\n"
                                "         |  #\n"
                                "         |  # #\n"
                                "         |#####\n"
                                "         |#####\n"
                                "   0.0 s +----"));
  // The gaps add up to 35 s over 5 intervals, which gives the mean of 7.00 s.
  EXPECT_THAT(screen, HasSubstr("Blocks in the last minute: 6   mean interval: 7.00 s\n"));
  EXPECT_THAT(screen, HasSubstr("Head   height 5   UUID 105   miner host-1   0 txs   1.0 s ago\n"));
}

TEST(WatchDrawTest, FitsTheTerminalAndPrintsNoForeignControls) {
  const double now = 1'800'000'000;
  auto model = ModelWithGaps({1, 1}, now);
  // The front block is the head, so these escape bytes reach the head line.
  model.Chain.front().Miner = "evil\x1b[2J\x1b]0;owned\x07";
  model.Peers.push_back({{"peer\x1b[31m", true, false}, std::make_shared<cli::PeerHead>()});
  model.Error = "no answer: dial tcp localhost:56780: Connection refused";
  model.FailingSince = now - 3;

  auto lines = DrawWatch(model, now, 40, 12);
  ASSERT_EQ(lines.size(), 12u);
  for (const auto& line : lines) {
    EXPECT_LE(cli::DisplayWidth(line), 40u) << line;
    EXPECT_EQ(std::count_if(line.begin(), line.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              0)
        << line;
  }
  // At this size nothing is cut off, so the escaped names can be matched whole.
  std::string wide = Joined(DrawWatch(model, now, 200, 60));
  EXPECT_THAT(wide, HasSubstr("miner evil\\x1b[2J\\x1b]0;owned\\x07 "));
  EXPECT_THAT(wide, HasSubstr("  peer\\x1b[31m  yes"));
  EXPECT_THAT(wide, HasSubstr("NO ANSWER since "));
  // The error's own "no answer: " is dropped, as the banner already says it.
  EXPECT_THAT(wide, HasSubstr(" (3 s): dial tcp localhost:56780: Connection refused\n"));
}

}  // namespace
