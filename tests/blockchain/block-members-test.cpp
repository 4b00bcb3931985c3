// The narrow members of Block: SharedText (the miner address) and CompactList
// (the transaction list).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/compact-list.hpp"
#include "blockchain/shared-text.hpp"

namespace {

using blockchain::CompactList;
using blockchain::SharedText;

TEST(SharedTextTest, EqualTextsShareOneCopy) {
  SharedText a = "alpha-517";
  SharedText b = std::string("alpha-") + "517";
  SharedText c;
  c.assign(std::string_view("beta-1"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_FALSE(a == c);
  EXPECT_EQ(c, "beta-1");
  EXPECT_EQ(std::string_view(c), "beta-1");
  EXPECT_EQ(c.size(), 6u);

  SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, SharedText(""));
  EXPECT_EQ(empty, "");
  b = empty;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a, "alpha-517");
}

// Threads make, copy and drop texts at once, several of them dropping the
// last holder of a text while others take it again (texts longer than 64
// bytes are never kept for good, so theirs are counted). Run under the
// sanitizers to catch a text freed while held.
TEST(SharedTextTest, HoldersOnManyThreads) {
  const std::vector<std::string> names = {"host-1", std::string(80, 'x') + "-2",
                                          std::string(100, 'y') + "-3"};
  SharedText kept = names[0];
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<SharedText> held(8);
      for (int i = 0; i < 20'000; ++i) {
        const std::string& name = names[random() % names.size()];
        SharedText made = name;
        SharedText& slot = held[random() % held.size()];
        slot = made;
        if (slot != SharedText(name) || slot.str() != name) ++wrong[static_cast<size_t>(t)];
        if (random() % 3 == 0) slot = SharedText();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(kept, names[0]);
}

// Counts live instances, so that the list is seen to construct and destroy
// each element exactly once.
struct Counted {
  static inline int live = 0;
  std::string text;
  explicit Counted(std::string t = {}) : text(std::move(t)) { ++live; }
  Counted(const Counted& other) : text(other.text) { ++live; }
  Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  friend bool operator==(const Counted& a, const Counted& b) { return a.text == b.text; }
};

// Random sequences of the list's operations give what std::vector gives.
TEST(CompactListTest, BehavesAsAVector) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    {
      CompactList<Counted> list;
      std::vector<Counted> reference;
      for (int step = 0; step < 200; ++step) {
        // Long enough texts to live on the heap, where a lost move shows.
        std::string text = "payload of more than fifteen bytes " + std::to_string(step);
        switch (random() % 10) {
          case 0:
          case 1:
          case 2:
            list.push_back(Counted(text));
            reference.push_back(Counted(text));
            break;
          case 3:
            EXPECT_EQ(list.emplace_back(text).text, text);
            reference.emplace_back(text);
            break;
          case 4:
            if (!reference.empty()) {
              size_t from = random() % reference.size();
              size_t to = from + random() % (reference.size() - from + 1);
              list.erase(list.begin() + from, list.begin() + to);
              reference.erase(reference.begin() + static_cast<ptrdiff_t>(from),
                              reference.begin() + static_cast<ptrdiff_t>(to));
            }
            break;
          case 5:
            if (random() % 4 == 0) {
              list.clear();
              reference.clear();
            } else {
              list.reserve(list.size() + random() % 5);
            }
            break;
          case 6: {
            CompactList<Counted> copy = list;
            list = std::move(copy);
            break;
          }
          case 7:
            list = std::vector<Counted>(reference);
            break;
          case 8:
            if (!reference.empty()) {
              list.pop_back();
              reference.pop_back();
            }
            break;
          case 9:
            // A copy of its own element, whether or not the list must grow.
            if (!reference.empty()) {
              size_t from = random() % reference.size();
              list.push_back(list[from]);
              reference.push_back(reference[from]);
            }
            break;
        }
        ASSERT_EQ(list.size(), reference.size());
        ASSERT_LE(list.size(), list.capacity());
        ASSERT_TRUE(list == reference);
        ASSERT_EQ(static_cast<std::vector<Counted>>(list), reference);
      }
      ASSERT_EQ(Counted::live, static_cast<int>(2 * reference.size()));
    }
    ASSERT_EQ(Counted::live, 0);
  }
}

TEST(CompactListTest, AppendingItsOwnElementWhenFullCopiesItFirst) {
  for (size_t full : {1, 2, 4, 8}) {
    SCOPED_TRACE(full);
    CompactList<Counted> list;
    for (size_t i = 0; i < full; ++i)
      list.emplace_back("element of more than fifteen bytes " + std::to_string(i));
    ASSERT_EQ(list.size(), list.capacity());
    list.push_back(list[0]);
    list.emplace_back(list.back());
    ASSERT_EQ(list.size(), full + 2);
    EXPECT_EQ(list[full].text, list[0].text);
    EXPECT_EQ(list[full + 1].text, list[0].text);
  }
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
