/*
 * Feeds a Membership hand-written listings, goodbyes and times, and checks how many peers it
 * counts as active and how many as vanished. The times come in as arguments, so an hour goes by
 * without waiting. One test replays a table of steps; the others cover the majority rule,
 * reloading from a file, and when a save writes. Save takes no path: it writes to the one given to
 * Load, so the file tests call Load first.
 */
#include "discovery/membership.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using discovery::Member;
using discovery::Membership;
using discovery::Sighting;

// The remembered time these tests expect, in seconds: a peer silent for exactly 3600 still counts
// as vanished, one silent for 3601 is gone.
constexpr uint64_t kHour = 3600;
constexpr uint64_t kStart = 1'800'000'000;

std::string addressesOf(const Member& member) {
  std::string text;
  for (const auto& address : member.Addresses) text += address + " ";
  return text;
}

// The process id keeps test runs side by side out of each other's files. Only the directory is
// created, so a test that needs the file absent removes it itself.
std::filesystem::path scratchFile(const std::string& name) {
  auto dir =
      std::filesystem::temp_directory_path() / ("vorneth-membership-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

// What a node counts after a few passes, goodbyes and the passing of time.
struct Step {
  enum Kind { Pass, Goodbye, Forget } kind;
  // Used by Pass steps alone; for the other kinds it just shows the order of events.
  uint64_t at;
  std::vector<Sighting> sightings;  // the pass's listing, or the goodbye's one
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  size_t active, vanished;
};

TEST(Membership, CountsActivePeersAndThoseThatVanishedWithoutAGoodbye) {
  const Sighting a{"alpha", {"10.0.0.2"}};
  const Sighting b{"beta", {"10.0.0.3"}};
  const Sighting c{"", {"10.0.0.4"}};  // administrator-specified
  const std::vector<Case> cases = {
      {"all listed", {{Step::Pass, kStart, {a, b, c}}}, 3, 0},
      {"a killed peer goes on counting",
       {{Step::Pass, kStart, {a, b, c}}, {Step::Pass, kStart + 10, {a, c}}},
       2,
       1},
      {"until it was last seen longer ago than remembered",
       {{Step::Pass, kStart, {a, b}}, {Step::Pass, kStart + kHour + 1, {a}}},
       1,
       0},
      {"at the remembered time it still counts",
       {{Step::Pass, kStart, {a, b}}, {Step::Pass, kStart + kHour, {a}}},
       1,
       1},
      {"a goodbye stops it counting at once",
       {{Step::Pass, kStart, {a, b}}, {Step::Goodbye, kStart + 1, {b}}},
       1,
       0},
      {"a goodbye naming only an address",
       {{Step::Pass, kStart, {a, b}}, {Step::Goodbye, kStart + 1, {{"", {"10.0.0.3"}}}}},
       1,
       0},
      {"back after its goodbye, it counts again",
       {{Step::Pass, kStart, {a, b}},
        {Step::Goodbye, kStart + 1, {b}},
        {Step::Pass, kStart + 10, {a, b}}},
       2,
       0},
      {"restarted under a new instance name at its address: one member",
       {{Step::Pass, kStart, {a, b}}, {Step::Pass, kStart + 10, {a, {"beta-2", {"10.0.0.3"}}}}},
       2,
       0},
      {"listed under another of its addresses: one member",
       {{Step::Pass, kStart, {a, {"beta", {"10.0.0.3", "10.1.0.3"}}}},
        {Step::Pass, kStart + 10, {a, {"beta", {"10.1.0.3"}}}}},
       2,
       0},
      {"a sighting that joins two remembered members merges them",
       {{Step::Pass, kStart, {a, b}}, {Step::Pass, kStart + 10, {{"alpha", {"10.0.0.3"}}}}},
       1,
       0},
      {"the administrator forgets the vanished, not the active",
       {{Step::Pass, kStart, {a, b, c}},
        {Step::Pass, kStart + 10, {a}},
        {Step::Forget, kStart + 11, {}}},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Membership members;
    for (const Step& step : c.steps) {
      if (step.kind == Step::Pass) members.PassEnded(step.sightings, step.at);
      if (step.kind == Step::Goodbye) {
        // Takes the first sighting, so a Goodbye step must carry one.
        EXPECT_TRUE(members.Left(step.sightings.front()));
      }
      if (step.kind == Step::Forget) members.ForgetVanished();
    }
    EXPECT_EQ(members.Count().active, c.active);
    EXPECT_EQ(members.Count().vanished, c.vanished);
  }
}

TEST(Membership, AMajorityCountsThisNodeAndTheVanished) {
  Membership members;
  // Four peers remembered: five nodes with this one.
  members.PassEnded(
      {{"a", {"10.0.0.2"}}, {"b", {"10.0.0.3"}}, {"c", {"10.0.0.4"}}, {"d", {"10.0.0.5"}}}, kStart);
  // The three missing peers stay in the total. If they dropped out, two nodes would remain and
  // IsMajority(1) would pass as 2 of 2.
  members.PassEnded({{"a", {"10.0.0.2"}}}, kStart + 10);  // cut off from three
  EXPECT_FALSE(members.IsMajority(0));
  EXPECT_FALSE(members.IsMajority(1));  // 2 of 5
  EXPECT_TRUE(members.IsMajority(2));   // 3 of 5
  Membership alone;
  EXPECT_TRUE(alone.IsMajority(0));
}

TEST(Membership, SurvivesARestartInItsFile) {
  auto path = scratchFile("members.json");
  std::filesystem::remove(path);
  {
    Membership members;
    members.Load(path, kStart);  // no file yet: empty
    EXPECT_EQ(members.Count().Counted(), 0u);
    members.PassEnded({{"alpha", {"10.0.0.2"}}, {"beta", {"10.0.0.3", "10.1.0.3"}}}, kStart);
    ASSERT_TRUE(members.Save(kStart).ok());
    members.PassEnded({{"alpha", {"10.0.0.2"}}, {"gamma", {"10.0.0.4"}}}, kStart + 600);
    ASSERT_TRUE(members.Save(kStart + 600).ok());
  }
  Membership restarted;
  restarted.Load(path, kStart + 630);
  // Every member comes back as vanished, beta (ten minutes silent) among them,
  // with both of its addresses and its name.
  EXPECT_EQ(restarted.Count().active, 0u);
  EXPECT_EQ(restarted.Count().vanished, 3u);
  // Only beta's second address is given, without a name. Beta moves from vanished to active; had
  // that address been lost in the file, a fourth member would appear and 3 would stay vanished.
  restarted.PassEnded({{"", {"10.1.0.3"}}}, kStart + 640);
  EXPECT_EQ(restarted.Count().active, 1u);
  EXPECT_EQ(restarted.Count().vanished, 2u);

  // Restarted after longer than it remembers: only the members seen since.
  Membership later;
  // Beta, last seen at kStart, has now been silent for 3900 seconds and is dropped; alpha and
  // gamma, seen 600 seconds later, have been silent for 3300 and stay.
  later.Load(path, kStart + kHour + 300);
  std::vector<Member> listed = later.List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(addressesOf(listed[0]), "10.0.0.2 ");
  EXPECT_EQ(addressesOf(listed[1]), "10.0.0.4 ");
}

TEST(Membership, AFileThatDoesNotReadIsAnEmptyMembership) {
  for (const char* text : {"", "{", "[{\"Addresses\":5}]", "null\n", "[1,2]"}) {
    SCOPED_TRACE(text);
    auto path = scratchFile("bad.json");
    // The temporary stream closes at the end of this statement, so the text is written out before
    // Load reads it.
    std::ofstream(path) << text;
    Membership members;
    members.Load(path, kStart);
    EXPECT_EQ(members.Count().Counted(), 0u);
  }
}

TEST(Membership, SavesWhatChangedAndNotEveryPass) {
  auto path = scratchFile("saves.json");
  std::filesystem::remove(path);
  Membership members;
  members.Load(path, kStart);
  members.PassEnded({{"alpha", {"10.0.0.2"}}}, kStart);
  ASSERT_TRUE(members.Save(kStart).ok());
  // With the file gone, its existence later shows whether a save wrote anything.
  std::filesystem::remove(path);
  // The same listing ten seconds later: only the time of the last sight moved.
  members.PassEnded({{"alpha", {"10.0.0.2"}}}, kStart + 10);
  ASSERT_TRUE(members.Save(kStart + 10).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  // A minute on, the time is written.
  members.PassEnded({{"alpha", {"10.0.0.2"}}}, kStart + 60);
  ASSERT_TRUE(members.Save(kStart + 60).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  // A file that cannot be replaced fails the save; the next one tries again.
  Membership unwritable;
  unwritable.Load("/nonexistent-dir/members.json", kStart);
  unwritable.PassEnded({{"alpha", {"10.0.0.2"}}}, kStart);
  EXPECT_FALSE(unwritable.Save(kStart).ok());
  // Failing again shows that the change is still pending: had the first failure marked it as
  // saved, this call could skip the write and succeed.
  EXPECT_FALSE(unwritable.Save(kStart + 1).ok());
}

}  // namespace
