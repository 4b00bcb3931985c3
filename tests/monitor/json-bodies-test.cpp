// Request bodies that the JSON grammar allows, each posted to POST /blocks and,
// carried into a transaction, to POST /transactions: what the node made of it
// (the block as GET /blocks/ID then serves it, the pooled transaction) or 400.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "tests/monitor/monitor-server.hpp"

namespace {

using blockchain::Transaction;
using testing_support::AwaitFound;
using testing_support::ExpectErrorAnswer;
using testing_support::Monitor;
using testing_support::MonitorCall;

// Resumes the search behind the text just put in, so a replacement that itself holds the
// placeholder is not replaced again. The placeholder must not be empty: an empty one matches at
// each position and the loop would not end.
std::string replaced(std::string text, std::string_view placeholder, std::string_view with) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + with.size())) {
    text.replace(at, placeholder.size(), with);
  }
  return text;
}

// nested(2) gives "[[]]". Round brackets matter here: braces would pick the list constructor and
// take the count as a character.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct Case {
  std::string name;
  // Members of the posted block after its "UUID", and the block as served
  // afterwards ("@U" stands for the UUID); an empty answer means 400.
  std::string block_members;
  std::string served_block;
  // Members of the posted transaction after its "OwnerID", and the pooled
  // transaction with owner 0 standing for the posted one; none means 400.
  std::string tx_members;
  std::optional<Transaction> pooled_tx;
};

std::string served(std::string_view timestamp, std::string_view miner, int height,
                   std::string_view transactions = {}) {
  std::string json = R"({"Timestamp":)" + std::string(timestamp) + R"(,"MinerAddress":")" +
                     std::string(miner) + R"(","UUID":@U,"Height":)" + std::to_string(height) +
                     R"(,"ParentUUID":0)";
  if (!transactions.empty()) json += R"(,"Transactions":)" + std::string(transactions);
  return json + "}";
}

TEST(MonitorJsonBodies, EveryBodyTheGrammarAllowsGetsTheDecodingRulesAnswer) {
  // The levels are those of the value of "X" alone. The block body puts a list and an object
  // around it, the transaction body an object, and yet 10,000 must pass and 10,001 must fail on
  // both routes.
  const std::string deepest = nested(10000);
  const std::string too_deep = nested(10001);
  // The two halves of a case may end differently: 1e99999999999999999999 is refused as a Timestamp
  // but accepted under the unknown key "X", where it is skipped. In "second list" the second array
  // is decoded over the first, so its only element keeps OwnerID 1 and Nonce 2 and gains Data "x".
  const std::vector<Case> cases = {
      {"lone surrogate in a value", R"("MinerAddress":"\ud800")", served("0", "\uFFFD", 0),
       R"("Data":"\ud800")", Transaction{0, 0, "\uFFFD"}},
      {"lone surrogate in a skipped value", R"("X":"\udc00")", served("0", "", 0),
       R"("X":"\udc00")", Transaction{0, 0, ""}},
      {"lone surrogate in a key", R"("\ud800":1,"Height":2)", served("0", "", 2),
       R"("\ud800":1,"Nonce":2)", Transaction{0, 2, ""}},
      {"zero with a huge exponent", R"("Timestamp":0e99999999999999999999)", served("0", "", 0),
       R"("Nonce":0e99999999999999999999)", std::nullopt},
      {"underflow to zero", R"("Timestamp":1e-2147483648)", served("0", "", 0),
       R"("X":1e-2147483648)", Transaction{0, 0, ""}},
      {"overflow", R"("Timestamp":1e99999999999999999999)", "", R"("X":1e99999999999999999999)",
       Transaction{0, 0, ""}},
      {"10,000 levels", R"("X":)" + deepest, served("0", "", 0), R"("X":)" + deepest,
       Transaction{0, 0, ""}},
      {"10,001 levels", R"("X":)" + too_deep, "", R"("X":)" + too_deep, std::nullopt},
      {"null after a value", R"("Height":5,"Height":null)", served("0", "", 5),
       R"("Nonce":5,"Nonce":null)", Transaction{0, 5, ""}},
      {"wrong type before a value", R"("Height":"5","Height":5)", "", R"("Nonce":"5","Nonce":5)",
       std::nullopt},
      {"second list", R"("Transactions":[{"OwnerID":1,"Nonce":2}],"Transactions":[{"Data":"x"}])",
       served("0", "", 0, R"([{"OwnerID":1,"Nonce":2,"Data":"x"}])"),
       R"("Transactions":[{"OwnerID":1}],"Transactions":[{"Data":"x"}])", Transaction{0, 0, ""}},
      {"-0 in an unsigned field", R"("Height":-0)", "", R"("Nonce":-0)", std::nullopt},
      {"-0 in a float field", R"("Timestamp":-0)", served("-0", "", 0), R"("X":-0)",
       Transaction{0, 0, ""}},
      {"backspace and form feed", R"("MinerAddress":"\b\f")", served("0", R"(\u0008\u000c)", 0),
       R"("Data":"\b\f")", Transaction{0, 0, "\b\f"}},
  };
  Monitor();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has a UUID of its own, 1600000000000000000 for the first and one more for each
    // next, so a block left by an earlier case cannot answer for this one.
    const std::string uuid = std::to_string(1'600'000'000'000'000'000u + i);
    auto posted =
        MonitorCall("POST", "/blocks", "[{\"UUID\":" + uuid + "," + c.block_members + "}]");
    if (c.served_block.empty()) {
      EXPECT_EQ(posted.Status, 400);
      // Only the start is compared, because the rest of the message depends on what the decoder
      // met.
      EXPECT_TRUE(posted.Body.starts_with("无效的 JSON (error: json: ")) << posted.Body;
    } else {
      EXPECT_EQ(posted.Status, 200) << posted.Body;
      auto fetched = AwaitFound("/blocks/" + uuid);
      // The UUID is known only here, so it is filled into the expected text now. The served body
      // ends with a newline that the cases leave out.
      EXPECT_EQ(fetched.Body, replaced(c.served_block, "@U", uuid) + "\n");
    }

    // Many cases expect the same nonce and data, so the owner tells their transactions apart. The
    // sum stays far below 4294967295, the largest OwnerID.
    const uint32_t owner = 1'600'000'000u + static_cast<uint32_t>(i);
    auto answer = MonitorCall("POST", "/transactions",
                              "{\"OwnerID\":" + std::to_string(owner) + "," + c.tx_members + "}");
    // Leaves before the optional is read below, which would be undefined for an empty one.
    if (!c.pooled_tx) {
      ExpectErrorAnswer(answer, 400, "无法解析的 transaction");
      continue;
    }
    EXPECT_EQ(answer.Status, 201);
    Transaction expected = *c.pooled_tx;
    expected.OwnerID = owner;
    auto pooled = Monitor().pool.List();
    // Searches the whole pool, since the transactions of earlier cases may still be in it.
    EXPECT_NE(std::find(pooled.begin(), pooled.end(), expected), pooled.end());
  }
}

}  // namespace
