/*
 * Fixes the exact text the JSON writers produce and the rules by which JSON text is decoded into
 * transactions, blocks and lists. Tables of cases feed one text at a time to the decoder, mostly
 * through DecodeFirstJson, and compare the outcome and the filled target. Decoding changes the
 * target as it goes, so the tables start every row from a new one. Later tests drive JsonDecoder
 * itself to see where it stops and how much memory its lists take, and the last one sends block
 * transaction lists to text and back.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "blockchain/json-forms.hpp"
#include "platform/random.hpp"

namespace {

using blockchain::Block;
using blockchain::Transaction;

// The platform writers append to the string they are given, so this starts from an empty one to
// compare the whole output, quotes included.
std::string jsonString(std::string_view text) {
  std::string out;
  platform::AppendJsonString(out, text);
  return out;
}

std::string jsonDouble(double value) {
  std::string out;
  platform::AppendJsonDouble(out, value);
  return out;
}

TEST(JsonWriter, EscapesStringsLikeTheApis) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The row with the NUL passes its length, 3 letters and 4 control bytes, because a plain literal
  // would end at the NUL. The literal with \xFF is split since a hex escape swallows every hex
  // digit after it, and b is one.
  const std::vector<Case> cases = {
      {"plain 中文 😀", "\"plain 中文 😀\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash\n\r\t", R"("back\\slash\n\r\t")"},
      // Backspace and form feed like the other control characters.
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("nul\0\x01\x1f\x7f", 7), "\"nul\\u0000\\u0001\\u001f\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      // Every byte outside valid UTF-8 becomes one replacement character: a
      // stray continuation, a truncated sequence, an overlong form, a UTF-16
      // surrogate and a code point above U+10FFFF.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE4\xB8", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    // The size counts quotes and escapes, not input bytes: the two bytes \b\f give 2 quotes and
    // twice 6 characters, 14 in all.
    EXPECT_EQ(jsonString(c.text), c.json) << c.text;
    // The size told beforehand is the size written.
    EXPECT_EQ(platform::JsonStringSize(c.text), c.json.size()) << c.text;
  }
}

// Plain digits are used from 1e-6 up to just below 1e21, an exponent outside that range, with a
// plus sign when positive and no padding zeros. Zero keeps its sign. NaN and infinity become null
// because JSON has no number for them.
TEST(JsonWriter, WritesFloatsInTheirShortestForm) {
  struct Case {
    double value;
    std::string json;
  };
  const std::vector<Case> cases = {
      {1765700000.5, "1765700000.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.23456789e-12, "1.23456789e-12"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDouble(c.value), c.json) << c.value;
}

TEST(JsonWriter, FloatTextReadsBackAsTheSameFloat) {
  // Through strtod and through the node's own decoding, which must not lose
  // the last bit at extreme magnitudes either.
  for (int i = 0; i < 20000; ++i) {
    // Random bits rather than a random number in a range, so that very large, very small and
    // subnormal values turn up as well. The text is printed on failure, which is what makes a
    // random failure repeatable.
    double value = std::bit_cast<double>(platform::Random64());
    // These are written as null, which has no float to read back.
    if (!std::isfinite(value)) continue;
    std::string text = jsonDouble(value);
    // Bits are compared instead of values because 0.0 == -0.0 holds and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<uint64_t>(value))
        << text;
    Block block;
    ASSERT_TRUE(platform::DecodeFirstJson("{\"Timestamp\":" + text + "}", block).ok()) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(block.Timestamp), std::bit_cast<uint64_t>(value)) << text;
  }
}

// The caller never writes a comma. The writer must put one before a key or element that follows
// another, also when the previous value was an empty container, and none between a key and its
// value. The largest uint64 has to come out digit for digit, which a detour through a double could
// not do.
TEST(JsonWriter, PlacesCommasAndKeysInNestedValues) {
  std::string out;
  platform::JsonWriter writer(out);
  writer.BeginArray();
  writer.BeginObject();
  writer.Key("a");
  writer.Uint(std::numeric_limits<uint64_t>::max());
  writer.Key("b");
  writer.BeginArray();
  writer.EndArray();
  writer.Key("c");
  writer.Int(-3);
  writer.EndObject();
  writer.Null();
  writer.Bool(true);
  writer.BeginObject();
  writer.EndObject();
  writer.EndArray();
  EXPECT_EQ(out, R"([{"a":18446744073709551615,"b":[],"c":-3},null,true,{}])");
}

// One decoding of a request body into a transaction and its expected outcome.
struct TxCase {
  std::string body;
  bool ok;
  // Looked at only when ok is true; a failed decoding may leave its target partly filled.
  Transaction tx;
};

void expectTransactions(const std::vector<TxCase>& cases) {
  for (const auto& c : cases) {
    Transaction tx;
    auto status = platform::DecodeFirstJson(c.body, tx);
    EXPECT_EQ(status.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(tx, c.tx) << c.body;
    }
  }
}

// An integer field takes only plain digits within its range: 1.0 and 1e2 are refused although
// their values are whole, and 4294967296 is one past the largest uint32. Null leaves the field, or
// the whole target, as it was. Reading ends with the first value, so text after it does no harm,
// but a body without any value fails.
TEST(JsonDecoding, TransactionBodiesFollowTheFieldRules) {
  const std::vector<TxCase> cases = {
      {R"({"OwnerID":1,"Nonce":2,"Data":"x"})", true, {1, 2, "x"}},
      {R"({"ownerid":1,"NONCE":2,"dAtA":"x"})", true, {1, 2, "x"}},
      // Keys are taken in order, so of two that name the same field the later wins.
      {R"({"OwnerID":1,"ownerID":2})", true, {2, 0, ""}},
      {R"({"ownerID":2,"OwnerID":1})", true, {1, 0, ""}},
      // Keys that name no field are ignored, whatever their values.
      {R"({"Nonce":3,"Data":"x","Owner":9,"Extra":[1,{"a":null}]})", true, {0, 3, "x"}},
      {R"({"OwnerID":4294967295})", true, {4294967295u, 0, ""}},
      {R"({"OwnerID":7,"Nonce":null,"Data":null})", true, {7, 0, ""}},
      {"null", true, {}},
      {R"({"OwnerID":1} trailing text [)", true, {1, 0, ""}},
      {"{\"Data\":\"a\xFF"
       "b\"}",
       true,
       {0, 0,
        "a\xEF\xBF\xBD"
        "b"}},
      {"", false, {}},
      {"   ", false, {}},
      {R"({"OwnerID":1)", false, {}},
      {R"({"OwnerID":-1})", false, {}},
      {R"({"OwnerID":4294967296})", false, {}},
      {R"({"OwnerID":1.5})", false, {}},
      {R"({"OwnerID":1.0})", false, {}},
      {R"({"OwnerID":1e2})", false, {}},
      {R"({"OwnerID":"1"})", false, {}},
      {R"({"Data":5})", false, {}},
      {R"([{"OwnerID":1}])", false, {}},
      {"5", false, {}},
  };
  expectTransactions(cases);
}

TEST(JsonDecoding, FoldedKeysIncludeTheLongSAndTheKelvinSign) {
  Block block;
  ASSERT_TRUE(platform::DecodeFirstJson(
                  "{\"tranſactions\":[{\"Data\":\"x\"}],\"MinerAddreſſ\":\"\xE2\x84\xAA\"}", block)
                  .ok());
  EXPECT_EQ(block.Transactions, (std::vector<Transaction>{{0, 0, "x"}}));
  // A Kelvin sign in a value is only a value.
  EXPECT_EQ(block.MinerAddress, "\xE2\x84\xAA");
}

TEST(JsonDecoding, ListsAndWideNumbers) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> hosts;
  };
  // Null is accepted where a list is expected and leaves the new list empty, while an object or a
  // bare string is refused. Repeated entries are all kept, in their order.
  const std::vector<Case> cases = {
      {R"(["a","b","a"])", true, {"a", "b", "a"}},
      {"[]", true, {}},
      {"null", true, {}},
      {"{}", false, {}},
      {"[1]", false, {}},
      {R"("a")", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hosts;
    EXPECT_EQ(platform::DecodeFirstJson(c.body, hosts).ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(hosts, c.hosts) << c.body;
    }
  }

  Block block;
  ASSERT_TRUE(
      platform::DecodeFirstJson(
          R"({"UUID":18446744073709551615,"ParentUUID":0,"Timestamp":1765700000,"Height":4294967295})",
          block)
          .ok());
  EXPECT_EQ(block.UUID, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(block.Timestamp, 1765700000.0);
  EXPECT_EQ(block.Height, 4294967295u);
  // No Transactions key was seen, which is a different state from an empty list.
  EXPECT_FALSE(block.HasTransactions);
  // One past the largest uint64. From here on the block is reused and only the status counts.
  EXPECT_FALSE(platform::DecodeFirstJson(R"({"UUID":18446744073709551616})", block).ok());
  EXPECT_FALSE(platform::DecodeFirstJson(R"({"Timestamp":"1"})", block).ok());
  // A float too large for a double is refused, but one too small, as in the next check, is
  // accepted and rounds to zero.
  EXPECT_FALSE(platform::DecodeFirstJson(R"({"Timestamp":-1e400})", block).ok());
  EXPECT_TRUE(platform::DecodeFirstJson(R"({"Timestamp":1e-400})", block).ok());
}

TEST(JsonDecoding, FailureNamesTheField) {
  Transaction tx;
  // The message quotes the number as it stood in the text and names the type, the field and the
  // expected kind. It is compared word for word, so any rewording shows up here.
  auto status = platform::DecodeFirstJson(R"({"Nonce":-1})", tx);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "json: cannot unmarshal number -1 into field Transaction.Nonce of type uint32");
}

TEST(JsonDecoding, StringsResolveEscapesAndRepairInvalidText) {
  const std::vector<TxCase> cases = {
      {R"({"Data":"\u00e9\/\"\\\b\f\n\r\t\u0000"})",
       true,
       {0, 0, std::string("é/\"\\\b\f\n\r\t\0", 11)}},
      {R"({"Data":"\ud83d\ude00"})", true, {0, 0, "😀"}},
      // A surrogate that is not the high half of an escaped pair is invalid text.
      {R"({"Data":"\ud800"})", true, {0, 0, "\uFFFD"}},
      {R"({"Data":"\udc00\ud800"})", true, {0, 0, "\uFFFD\uFFFD"}},
      {R"({"Data":"\ud800\ud800\udc00"})", true, {0, 0, "\uFFFD\U00010000"}},
      {R"({"Data":"\ud800\u0041x"})", true, {0, 0, "\uFFFDAx"}},
      {"{\"Data\":\"\\ud800\xED\xB0\x80\"}", true, {0, 0, "\uFFFD\uFFFD\uFFFD\uFFFD"}},
      // Keys resolve their escapes before they are matched.
      {R"({"\u004fwnerID":3,"Owner\ud800ID":4,"\ud800":5})", true, {3, 0, ""}},
      {R"({"Data":"\ud80"})", false, {}},
      {R"({"Data":"\ud800\uzzzz"})", false, {}},
      {R"({"Data":"\x41"})", false, {}},
      {"{\"Data\":\"a\x01\"}", false, {}},
      {"{\"Data\":\"a\\", false, {}},
      {R"({"X":"\q","OwnerID":1})", false, {}},
  };
  expectTransactions(cases);
}

TEST(JsonDecoding, NumbersCountByTheirValueWhateverTheirNotation) {
  struct Case {
    std::string member;
    bool ok;
    // The defaults are what an untouched block holds, so a row about one field also shows that the
    // other was left alone.
    double timestamp = 0;
    uint32_t height = 0;
  };
  // Floats are judged by the final value, not by the size of the exponent: 400 zeros after the
  // point, then 1e401, is exactly 1, and a zero stays zero whatever exponent follows. Exponents
  // far outside the int range must not wrap round. Integer fields are stricter and refuse -0, 1e0
  // and 10E-1. Under an unknown key only the grammar counts, so 1e99999999999999999999 passes but
  // 01 and 1. do not.
  const std::vector<Case> cases = {
      {R"("Timestamp":-0)", true, -0.0},
      {R"("Timestamp":-0.0e-0)", true, -0.0},
      {R"("Timestamp":1E+2)", true, 100},
      {R"("Timestamp":18446744073709551616)", true, 18446744073709551616.0},
      {R"("Timestamp":0e99999999999999999999)", true, 0},
      {R"("Timestamp":1e-2147483648)", true, 0},
      {R"("Timestamp":-1e-400)", true, -0.0},
      {R"("Timestamp":100000000000000000000000000000e-99999999999999999999)", true, 0},
      {R"("Timestamp":4.9e-324)", true, 5e-324},
      {R"("Timestamp":1.7976931348623157e308)", true, 1.7976931348623157e308},
      {"\"Timestamp\":0." + std::string(400, '0') + "1e401", true, 1},
      {R"("Timestamp":1.7976931348623159e308)", false},
      {R"("Timestamp":1e309)", false},
      {R"("Timestamp":0.0000000001e99999999999999999999)", false},
      {R"("Height":0)", true, 0, 0},
      {R"("Height":4294967295)", true, 0, 4294967295u},
      {R"("Height":-0)", false},
      {R"("Height":4294967296)", false},
      {R"("Height":1e0)", false},
      {R"("Height":10E-1)", false},
      {R"("UUID":-0)", false},
      // A key that names no field takes any number the grammar allows.
      {R"("X":1e99999999999999999999,"Y":-0.0E-99999999999999999999)", true},
      {R"("X":01)", false},
      {R"("X":1.)", false},
      {R"("X":.5)", false},
      {R"("X":1e)", false},
      {R"("X":+1)", false},
      {R"("X":-)", false},
      {R"("X":0x10)", false},
      {R"("X":-Infinity)", false},
  };
  for (const auto& c : cases) {
    Block block;
    auto status = platform::DecodeFirstJson("{" + c.member + "}", block);
    EXPECT_EQ(status.ok(), c.ok) << c.member;
    if (c.ok) {
      // Compared as bits so that -0 is told apart from 0.
      EXPECT_EQ(std::bit_cast<uint64_t>(block.Timestamp), std::bit_cast<uint64_t>(c.timestamp))
          << c.member;
      EXPECT_EQ(block.Height, c.height) << c.member;
    }
  }
}

TEST(JsonDecoding, MembersApplyInOrderToTheTargetAsItStands) {
  struct Case {
    std::string body;
    bool ok;
    uint32_t height = 0;
    std::vector<Transaction> transactions = {};
    // Whether a list was given at all; [] sets it although no entry exists.
    bool has_transactions = false;
  };
  // A mismatch is not undone by a later good member, so "5" followed by 5 still fails. In the
  // first list case the second list adds Data to the existing {1, 2} and makes a new entry for
  // Nonce 3. In the next one it sets the Nonce of the first entry and cuts off the second.
  const std::vector<Case> cases = {
      {R"({"Height":5,"Height":null})", true, 5},
      {R"({"Height":5,"height":6})", true, 6},
      {R"({"Height":"5","Height":5})", false},
      {R"({"Height":5,"Height":[5]})", false},
      // A later list decodes into the entries an earlier one made and ends
      // where it ends; null keeps the list.
      {R"({"Transactions":[{"OwnerID":1,"Nonce":2}],"Transactions":[{"Data":"x"},{"Nonce":3}]})",
       true,
       0,
       {{1, 2, "x"}, {0, 3, ""}},
       true},
      {R"({"Transactions":[{"OwnerID":1},{"OwnerID":2}],"Transactions":[{"Nonce":7}]})",
       true,
       0,
       {{1, 7, ""}},
       true},
      {R"({"Transactions":[{"OwnerID":1}],"Transactions":null})", true, 0, {{1, 0, ""}}, true},
      {R"({"Transactions":null,"Transactions":[]})", true, 0, {}, true},
      {R"({"Transactions":[{"OwnerID":1}],"Transactions":[]})", true, 0, {}, true},
  };
  for (const auto& c : cases) {
    Block block;
    auto status = platform::DecodeFirstJson(c.body, block);
    EXPECT_EQ(status.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(block.Height, c.height) << c.body;
      EXPECT_EQ(block.Transactions, c.transactions) << c.body;
      EXPECT_EQ(block.HasTransactions, c.has_transactions) << c.body;
    }
  }
}

TEST(JsonDecoding, DeepValuesAreSkippedUpToTheNestingLimit) {
  // Wraps inner in that many pairs: 2 levels of [ and ] around 1 give [[1]].
  auto nested = [](size_t levels, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  // Levels are counted from the skipped value, not from the object around it: kLimit brackets
  // under X pass and one more fails. An inner {} is a level too, so it fits inside kLimit - 1
  // brackets but not inside kLimit.
  constexpr size_t kLimit = platform::JsonDecoder::kMaxDepth;
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"X":)" + nested(kLimit, "[", "", "]") + R"(,"OwnerID":1})", true},
      {R"({"X":)" + nested(kLimit, R"({"a":)", "0", "}") + R"(,"OwnerID":1})", true},
      {R"({"X":)" + nested(kLimit + 1, "[", "", "]") + R"(,"OwnerID":1})", false},
      // A field of the wrong type is skipped with the same limit.
      {R"({"Data":)" + nested(kLimit, "[", "1", "]") + "}", false},
      {R"({"X":)" + nested(kLimit - 1, "[", "{}", "]") + R"(,"OwnerID":1})", true},
      {R"({"X":)" + nested(kLimit, "[", "{}", "]") + R"(,"OwnerID":1})", false},
      // Far too deep and never closed: refused at the limit, not by the stack.
      {R"({"X":)" + std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    Transaction tx;
    auto status = platform::DecodeFirstJson(c.body, tx);
    // Some bodies are a million characters long, so only their start is printed.
    EXPECT_EQ(status.ok(), c.ok) << c.body.substr(0, 40);
    if (c.ok) {
      // OwnerID stands after the deep value, so reading it shows that the skip ended at the right
      // place.
      EXPECT_EQ(tx.OwnerID, 1u);
    }
  }
  Transaction tx;
  auto status = platform::DecodeFirstJson(R"({"X":)" + std::string(1'000'000, '['), tx);
  // The opening {"X": takes offsets 0 to 4, the first bracket is at 5, and bracket number 10001,
  // the first beyond the limit, is at 5 + 10000 = 10005.
  EXPECT_EQ(status.error().message, "json: nesting deeper than 10000 levels at offset 10005");
}

// A list of blocks that counts the elements the decoder makes.
struct CountedBlocks {
  std::vector<Block> blocks;
  // Goes up with each element made and never down, so an element that is erased later still
  // counts.
  size_t made = 0;
  // The one place where the list grows. The reference holds until the next call, which may move
  // the elements.
  Block& emplace_back() {
    ++made;
    return blocks.emplace_back();
  }
  std::vector<Block>::iterator begin() { return blocks.begin(); }
  std::vector<Block>::iterator end() { return blocks.end(); }
  void erase(std::vector<Block>::iterator first, std::vector<Block>::iterator last) {
    blocks.erase(first, last);
  }
  size_t size() const { return blocks.size(); }
  size_t capacity() const { return blocks.capacity(); }
  Block& operator[](size_t i) { return blocks[i]; }
};

// Commas go only between elements: 3 times 0 within [ and ] gives [0,0,0]. Leaving open or close
// empty builds a fragment to join to other text.
std::string repeated(std::string_view open, std::string_view element, size_t times,
                     std::string_view close) {
  std::string text(open);
  for (size_t i = 0; i < times; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  return text + std::string(close);
}

TEST(JsonDecoding, ABodyListStopsAtItsFirstElementThatDoesNotDecode) {
  const std::string mismatch_in_block =
      "json: cannot unmarshal string into field Block.Height of type uint32";
  struct Case {
    const char* name;
    std::string body;
    size_t made;  // elements the list was given
    // Empty where no message is compared: the malformed row and the well-formed one.
    std::string error;
  };
  // An element is made before it is decoded, so the failing one is counted too: 1 when the first
  // is a number, 3 when two empty blocks come before the bad field. The 100,000 elements behind it
  // must not be made, or a body already refused would still cost their memory.
  const std::vector<Case> cases = {
      {"numbers", repeated("[", "0", 100'000, "]"), 1,
       "json: cannot unmarshal number 0 into value of type Block"},
      {"a bad field in the third", "[{},{}," + repeated("", R"({"Height":"x"})", 100'000, "]"), 3,
       mismatch_in_block},
      // What follows the failure is still read for its form, and malformed
      // text outranks the mismatch.
      {"malformed after the failure", "[0," + repeated("", "{}", 1000, "") + ",}]", 1, ""},
      {"well-formed", repeated("[", "{}", 1000, "]"), 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountedBlocks list;
    platform::JsonDecoder decoder(c.body);
    decoder.Decode(list);
    decoder.ExpectEnd();
    EXPECT_EQ(list.made, c.made);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (c.name == std::string("well-formed")) {
      EXPECT_TRUE(decoder.status().ok());
    } else if (c.error.empty()) {
      EXPECT_TRUE(decoder.malformed());
    } else {
      ASSERT_FALSE(decoder.status().ok());
      EXPECT_EQ(decoder.status().error().message, c.error);
    }
  }
}

TEST(JsonDecoding, ListsHoldAtMostABoundedMultipleOfTheirText) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  std::string numbers = "[";
  // A million digits with their commas and brackets are 2,000,001 bytes of text for 4,000,000
  // bytes of uint32, about 2 to 1, and so are accepted. Two million empty blocks would need 96 MB
  // from about 6 MB of text, 16 to 1, and are refused.
  for (uint32_t i = 0; i < 1'000'000; ++i) numbers += (i > 0 ? "," : "") + std::to_string(i % 10);
  numbers += "]";
  Block honest;
  for (uint32_t i = 0; i < 10'000; ++i) honest.AddTransaction({i, 0, ""});
  std::string honest_list;
  platform::JsonWriter writer(honest_list);
  writer.BeginArray();
  for (int i = 0; i < 20; ++i) blockchain::WriteJson(writer, honest);
  writer.EndArray();
  const std::vector<Case> cases = {
      // 48-byte blocks from 3 bytes of text each.
      {"empty blocks", repeated("[", "{}", 2'000'000, "]"), false},
      {"empty transactions in one block", repeated(R"([{"Transactions":[)", "{}", 2'000'000, "]}]"),
       false},
      {"nulls", repeated("[", "null", 2'000'000, "]"), false},
      // What the node itself writes stays well inside.
      {"blocks full of transactions", honest_list, true},
      {"single-digit numbers", numbers, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> blocks;
    std::vector<uint32_t> values;
    platform::JsonDecoder decoder(c.body);
    if (c.body == numbers) {
      decoder.Decode(values);
    } else {
      decoder.Decode(blocks);
    }
    EXPECT_EQ(decoder.status().ok(), c.ok) << decoder.status().error().message;
    // Capacity is counted rather than size, since spare room is memory held as well. The bound
    // applies to refused bodies too: the decoder has to stop before it goes past the limit, not
    // notice afterwards.
    size_t held = blocks.capacity() * sizeof(Block) + values.capacity() * sizeof(uint32_t);
    for (const Block& block : blocks) held += block.Transactions.capacity() * sizeof(Transaction);
    EXPECT_LE(held, platform::JsonDecoder::kListBytesPerTextByte * c.body.size() +
                        platform::JsonDecoder::kListBytesAllowance);
  }
}

std::string putTransactions(const Block& block) {
  std::string out;
  blockchain::PutTransactions(out, block);
  return out;
}

TEST(JsonForms, BlockTransactionListsForTheBackupFile) {
  Block absent;
  Block empty;
  // Set by hand because nothing is added. The flag is all that separates this block from the
  // absent one, and it decides between [] and null.
  empty.HasTransactions = true;
  Block full;
  full.AddTransaction({1, 0, "<x>"});
  full.AddTransaction({4294967295u, 7, ""});
  EXPECT_EQ(putTransactions(absent), "null");
  EXPECT_EQ(putTransactions(empty), "[]");
  EXPECT_EQ(
      putTransactions(full),
      R"([{"OwnerID":1,"Nonce":0,"Data":"\u003cx\u003e"},{"OwnerID":4294967295,"Nonce":7,"Data":""}])");

  // Each block must come back with the same flag as well as the same entries, or null and [] would
  // become one after a restart from the file.
  for (const Block* original : {&absent, &empty, &full}) {
    Block restored;
    ASSERT_TRUE(blockchain::GetTransactions(putTransactions(*original), restored).ok());
    EXPECT_EQ(restored.HasTransactions, original->HasTransactions);
    EXPECT_EQ(restored.Transactions, original->Transactions);
  }

  // Text that is not JSON leaves no list; a value of the wrong type keeps what
  // was decoded around it.
  Block broken;
  // The entry was already begun when the text broke off, yet nothing of it may remain.
  EXPECT_FALSE(blockchain::GetTransactions("[{\"OwnerID\":1", broken).ok());
  EXPECT_TRUE(broken.Transactions.empty());
  // Text after the list is an error here, unlike in DecodeFirstJson.
  EXPECT_FALSE(blockchain::GetTransactions("[] extra", broken).ok());
  Block partial;
  EXPECT_FALSE(
      blockchain::GetTransactions(R"([{"OwnerID":"x","Nonce":3},{"OwnerID":2}])", partial).ok());
  // The first entry loses only its mistyped OwnerID, which stays 0, and the second is still
  // decoded, although the call as a whole reports failure.
  EXPECT_EQ(partial.Transactions, (std::vector<Transaction>{{0, 3, ""}, {2, 0, ""}}));
}

}  // namespace
