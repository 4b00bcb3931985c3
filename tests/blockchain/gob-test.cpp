/*
 * Pins the bytes that ToGob writes for a block and what FromGob accepts or refuses, in gob, the
 * self-describing binary format of Go. Small builders assemble streams from the bottom up: encoded
 * fields become records, records become type descriptions and value messages, and messages are
 * joined into a stream. One test ties these builders to literal bytes, so the others can use them
 * without relying on the encoder. The rest cover generated round trips, decoding during process
 * exit, streams laid out unlike ToGob's, and malformed or cut streams that must fail.
 */
#include "blockchain/gob.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/gob-writer.hpp"

namespace {

using blockchain::Block;
using blockchain::FromGob;
using blockchain::ToGob;
using blockchain::Transaction;
using testing::HasSubstr;

// ---------------------------------------------------------------------------
// Streams written by hand from the primitive rules of the form, independent of
// the encoder under test.

std::string Hex(std::string_view text) {
  // Digits are taken in pairs and a space is skipped alone, so spaces may stand only between
  // pairs. The extra increment in the body steps past the second digit: "ff 80" is read at 0,
  // skipped at 2 and read at 3. The loop's bound drops a lone digit at the end.
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == ' ') continue;
    bytes.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return bytes;
}

using testing_support::gob::Float;
using testing_support::gob::Int;
using testing_support::gob::Message;
using testing_support::gob::Text;
using testing_support::gob::Uint;

// A record from its present fields, given by number in increasing order.
std::string Record(const std::vector<std::pair<int, std::string>>& fields) {
  std::string out;
  // A field number is written as the step from the previous present field. Starting at -1 keeps
  // the first step above zero, which matters because a zero byte ends the record: fields 0 and 2
  // give the steps 1 and 2. A repeated number would write 0 and end the record early.
  int last = -1;
  for (const auto& [number, value] : fields) {
    out += Uint(number - last) + value;
    last = number;
  }
  // The end mark is needed even without fields: Record({}) is the single byte 00, which is also
  // how an all-zero transaction appears in a list.
  return out + '\0';
}

// The elements arrive encoded and get no number or separator, only the count in front. An element
// that is a record ends itself with its own zero byte.
std::string List(const std::vector<std::string>& elements) {
  std::string out = Uint(elements.size());
  for (const auto& element : elements) out += element;
  return out;
}

// The name and number that both kinds of type description carry as their field 0.
std::string Common(std::string_view name, int64_t id) {
  return Record({{0, Text(name)}, {1, Int(id)}});
}

using Fields = std::vector<std::pair<std::string, int64_t>>;

// The negated number in front marks the message as a description, and field 2 selects the record
// kind. For Block, Int(-64) is 7f in front while Int(64) inside is ff 80. The order of the fields
// matters, because a value refers to them by their position in this list.
std::string RecordType(int64_t id, std::string_view name, const Fields& fields) {
  std::vector<std::string> field_types;
  for (const auto& [field_name, type] : fields) {
    field_types.push_back(Record({{0, Text(field_name)}, {1, Int(type)}}));
  }
  return Message(Int(-id) + Record({{2, Record({{0, Common(name, id)}, {1, List(field_types)}})}}));
}

// Wrapped like a record type, but under field 1, the list kind. The element type is only a number
// and may be described later in the stream, as 65 is after the list 66.
std::string ListType(int64_t id, std::string_view name, int64_t element) {
  return Message(Int(-id) + Record({{1, Record({{0, Common(name, id)}, {1, Int(element)}})}}));
}

// A positive type number tells a value from a description. The record must already hold its end
// mark, since none is added here.
std::string Value(int64_t type, const std::string& record) { return Message(Int(type) + record); }

// The numbers gob reserves for its built-in types. Types described in a stream are numbered from
// 64 up.
constexpr int64_t kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kText = 6, kComplex = 7;

// The order is part of the form: a field's position is its number in the values, so Height is
// field 3 and Transactions field 5. The 66 names the list type, whose elements are of type 65.
const Fields kBlockFields = {{"Timestamp", kFloat}, {"MinerAddress", kText}, {"UUID", kUint},
                             {"Height", kUint},     {"ParentUUID", kUint},   {"Transactions", 66}};
const Fields kTransactionFields = {{"OwnerID", kUint}, {"Nonce", kUint}, {"Data", kText}};

// The descriptions every encoded block begins with, as the form fixes them.
const std::string kPrefix = Hex(
    "66 7f 03 01 01 05 42 6c 6f 63 6b 01 ff 80 00 01 06 01 09 54 69 6d 65 73 74 61 6d 70 01 08 00 "
    "01 0c 4d 69 6e 65 72 41 64 64 72 65 73 73 01 0c 00 01 04 55 55 49 44 01 06 00 01 06 48 65 69 "
    "67 68 74 01 06 00 01 0a 50 61 72 65 6e 74 55 55 49 44 01 06 00 01 0c 54 72 61 6e 73 61 63 74 "
    "69 6f 6e 73 01 ff 84 00 00 00"
    "27 ff 83 02 01 01 18 5b 5d 62 6c 6f 63 6b 63 68 61 69 6e 2e 54 72 61 6e 73 61 63 74 69 6f 6e "
    "01 ff 84 00 01 ff 82 00 00"
    "38 ff 81 03 01 01 0b 54 72 61 6e 73 61 63 74 69 6f 6e 01 ff 82 00 01 03 01 07 4f 77 6e 65 72 "
    "49 44 01 06 00 01 05 4e 6f 6e 63 65 01 06 00 01 04 44 61 74 61 01 0c 00 00 00");

Block Genesis() {
  Block block;
  // The double's bytes are reversed and then written as an integer, whose leading zero bytes fall
  // away. This value, 41 da 4f 9c 68 20 00 00, becomes fa, which announces six bytes, and then 20
  // 68 9c 4f da 41.
  block.Timestamp = 1765700000.5;
  block.MinerAddress = "alpha-517";
  return block;
}

Block ThreeTransactions() {
  Block block;
  block.Timestamp = 1765700000.25;
  block.MinerAddress = "alpha-517";
  // Eight different bytes, so that a wrong byte order or a lost byte shows in the comparison.
  block.UUID = 0x1122334455667788;
  block.Height = 3;
  block.ParentUUID = 0x0102030405060708;
  // The three records differ in which fields are zero. The first skips Nonce, so Data follows with
  // a step of 2; the second stops after Nonce; the third is nothing but an end mark.
  block.AddTransaction({7, 0, "hello"});
  block.AddTransaction({7, 1, ""});
  block.AddTransaction({0, 0, ""});
  return block;
}

platform::Status Decode(const std::string& bytes, Block& block) { return FromGob(block, bytes); }

// A value of the record type {Level, Inner} that contains itself `levels` deep.
std::string Nested(int levels) {
  // Built from the inside out around an empty record, so Level runs from 1 at the innermost
  // wrapping to `levels` at the outermost. Nested(3) is therefore four records, one within the
  // other.
  std::string record = Record({});
  for (int i = 0; i < levels; ++i) record = Record({{0, Uint(i + 1)}, {1, record}});
  return record;
}

// Descriptions of a hundred unrelated record types, numbered 1000 to 1099.
std::string ManyTypes() {
  // The range keeps clear of 64 to 70, which the other descriptions use, so these can stand in
  // front of them. Tests pick 1002 to define a type twice and 1003 as the type of a skipped field.
  std::string descriptions;
  for (int64_t id = 1000; id < 1100; ++id) descriptions += RecordType(id, "T", {{"V", kUint}});
  return descriptions;
}

// ---------------------------------------------------------------------------
// Encoding

TEST(GobTest, HandWrittenDescriptionsAreTheFixedPrefix) {
  // ToGob is not called here: agreement shows that the builders follow the same form as the
  // literal bytes.
  EXPECT_EQ(RecordType(64, "Block", kBlockFields) + ListType(66, "[]blockchain.Transaction", 65) +
                RecordType(65, "Transaction", kTransactionFields),
            kPrefix);
  // Three messages, each a length byte and its body: 1 + 0x66, 1 + 0x27 and 1 + 0x38 bytes, or 103
  // + 40 + 57.
  EXPECT_EQ(kPrefix.size(), 200u);
}

TEST(GobTest, EncodesTheReferenceBytes) {
  // A transaction whose fields are all zero must still count as an element. In the expected bytes
  // 06 steps from -1 to field 5, 01 is the count, one 00 is the empty transaction and the last 00
  // ends the block.
  Block zero_transaction_only;
  zero_transaction_only.AddTransaction({});
  const struct {
    const char* name;
    Block block;
    std::string value_message;
  } cases[] = {
      {"genesis", Genesis(),
       Hex("16 ff 80 01 fa 20 68 9c 4f da 41 01 09 61 6c 70 68 61 2d 35 31 37 00")},
      {"three transactions", ThreeTransactions(),
       Hex("3e ff 80 01 fa 10 68 9c 4f da 41 01 09 61 6c 70 68 61 2d 35 31 37 01 f8 11 22 33 44 55 "
           "66 77 88 01 03 01 f8 01 02 03 04 05 06 07 08 01 03 01 07 02 05 68 65 6c 6c 6f 00 01 "
           "07 01 01 00 00 00")},
      {"empty block", Block{}, Hex("03 ff 80 00")},
      {"one all-zero transaction", zero_transaction_only, Hex("06 ff 80 06 01 00 00")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToGob(c.block), kPrefix + c.value_message) << c.name;
  }
}

TEST(GobTest, ZeroFieldsAreLeftOut) {
  // Negative zero compares equal to 0 although its bits differ, so it is left out like any zero
  // and its sign is lost.
  Block negative_zero;
  negative_zero.Timestamp = -0.0;
  // A list marked as present but holding nothing. Block can tell it from an absent list, the
  // stream cannot.
  Block empty_list;
  empty_list.HasTransactions = true;
  EXPECT_EQ(ToGob(negative_zero), ToGob(Block{}));
  EXPECT_EQ(ToGob(empty_list), ToGob(Block{}));

  // Since the stream carries no trace of the empty list, decoding yields a block without one.
  Block decoded;
  ASSERT_TRUE(Decode(ToGob(empty_list), decoded).ok());
  EXPECT_FALSE(decoded.HasTransactions);
  EXPECT_TRUE(decoded.Transactions.empty());
}

// ---------------------------------------------------------------------------
// Round trips

// Values that sit on the boundaries of the integer encoding, or anywhere.
uint64_t Draw(std::mt19937_64& random, uint64_t max) {
  // The neighbours sit where the encoding grows: 127 fits in one byte, 128 needs a count byte and
  // one more, and 256 a count byte and two. The last entry is a request for `max`, which the
  // return statement swaps in.
  static const uint64_t kEdges[] = {0, 1, 127, 128, 255, 256, 65535, 65536, 0xffffffff};
  // The random shift spreads the draws over all bit lengths. Without it nearly all of them would
  // need the full eight bytes.
  uint64_t value =
      random() % 3 == 0 ? kEdges[random() % std::size(kEdges)] : random() >> (random() % 64);
  // The clamp keeps the casts to uint32_t in DrawBlock lossless. For a 32-bit field a larger draw
  // turns into the maximum, so that edge comes up often.
  return value == 0xffffffff ? max : std::min(value, max);
}

std::string DrawText(std::mt19937_64& random) {
  // Text travels as a length and raw bytes, so bytes that are not valid UTF-8 must come back
  // unchanged too.
  static const char* kSamples[] = {"", "alpha-517", "区块链-1023", "\xff\xfe not UTF-8"};
  if (random() % 2 == 0) return kSamples[random() % std::size(kSamples)];
  // Up to 299 bytes, well past 127, where the length no longer fits in one byte. The random
  // content may include zero bytes, which must not end the text.
  std::string text(random() % 300, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

double DrawTimestamp(std::mt19937_64& random) {
  static const double kSamples[] = {0.0,
                                    -0.0,
                                    1765700000.5,
                                    2.0,
                                    -1.5,
                                    std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::infinity()};
  if (random() % 2 == 0) return kSamples[random() % std::size(kSamples)];
  // A NaN never equals itself, so a block holding one would fail the equality check even if every
  // bit survived. Such draws are repeated.
  double value;
  do value = std::bit_cast<double>(random());
  while (std::isnan(value));
  return value;
}

Block DrawBlock(std::mt19937_64& random) {
  constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
  Block block;
  block.Timestamp = DrawTimestamp(random);
  block.MinerAddress = DrawText(random);
  block.UUID = Draw(random, kMax64);
  block.Height = static_cast<uint32_t>(Draw(random, kMax32));
  block.ParentUUID = Draw(random, kMax64);
  // Drawn without regard to the count below, so that a block with no transactions is sometimes
  // marked as having a list. A quarter of the draws force the count to zero, the others give 0 to
  // 39.
  block.HasTransactions = random() % 2 == 0;
  const size_t count = random() % 4 == 0 ? 0 : random() % 40;
  for (size_t i = 0; i < count; ++i) {
    block.AddTransaction({static_cast<uint32_t>(Draw(random, kMax32)),
                          static_cast<uint32_t>(Draw(random, kMax32)), DrawText(random)});
  }
  return block;
}

TEST(GobTest, RoundTripsGeneratedBlocks) {
  // The seed is fixed, so a failure comes back with the same blocks. Adding or removing a draw in
  // the helpers changes the blocks generated after it.
  std::mt19937_64 random(20251214);
  std::vector<Block> blocks = {Genesis(), ThreeTransactions(), Block{}};
  Block extremes = ThreeTransactions();
  extremes.UUID = extremes.ParentUUID = std::numeric_limits<uint64_t>::max();
  extremes.Height = std::numeric_limits<uint32_t>::max();
  // Together with the megabyte of data below, this reaches lengths of three bytes, for the texts
  // and for the message itself, which DrawText's short texts never do.
  extremes.MinerAddress = std::string(70000, 'x') + "区块";
  extremes.AddTransaction({std::numeric_limits<uint32_t>::max(),
                           std::numeric_limits<uint32_t>::max(), std::string(1 << 20, '\x80')});
  blocks.push_back(extremes);
  for (int i = 0; i < 2000; ++i) blocks.push_back(DrawBlock(random));

  for (const Block& block : blocks) {
    const std::string bytes = ToGob(block);
    // Encoding a copy must give the same bytes: the output may depend only on the block's values.
    ASSERT_EQ(bytes, ToGob(Block(block)));
    Block expected = block;
    // An empty list comes back as an absent one, so the flag is expected to follow the
    // transactions and not the original block.
    expected.HasTransactions = !block.Transactions.empty();
    Block decoded;
    ASSERT_TRUE(Decode(bytes, decoded).ok()) << decoded.UUID;
    ASSERT_EQ(decoded, expected);
    // Every bit of the float survives; -0 comes back as the 0 it was written as.
    ASSERT_EQ(std::bit_cast<uint64_t>(decoded.Timestamp),
              std::bit_cast<uint64_t>(block.Timestamp == 0 ? 0.0 : block.Timestamp));
  }
}

TEST(GobTest, DecodingGoesOnWhileTheProcessExits) {
  // exit() destroys the process's statics while its other threads still run,
  // as the event loop's threads decode peers' answers. The sanitizers see a
  // decoder that reads anything exit() frees.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A local on purpose. std::exit() destroys statics but does not unwind the stack, so this string
  // and the flag below, both captured by reference, stay alive for the detached thread.
  const std::string bytes = ToGob(ThreeTransactions());
  EXPECT_EXIT(
      {
        std::atomic<bool> decoding{false};
        std::thread([&] {
          // The loop has no way out, so the thread is still decoding when exit() runs. A failed
          // decode aborts, which ends the process without exit code 0 and so fails the test.
          for (;;) {
            Block decoded;
            if (!Decode(bytes, decoded).ok()) std::abort();
            // Set only after a whole decode has succeeded. The main thread yields until then, so
            // exit() cannot start before the decoder is running.
            decoding = true;
          }
        }).detach();
        while (!decoding) std::this_thread::yield();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Streams from other encoders

TEST(GobTest, DecodesStreamsThisEncoderNeverWrites) {
  const Block three = ThreeTransactions();
  // The value message alone, with its length byte and type number, usable as it is only where the
  // block is type 64. The case that numbers it 90 cuts off these three bytes, 3e ff 80, and wraps
  // the rest again.
  const std::string three_value = ToGob(three).substr(kPrefix.size());

  // The other fields keep their defaults, so a case expecting this block also fails if skipped
  // data ends up in one of them.
  Block some_fields;
  some_fields.UUID = 9;
  some_fields.Height = 4;

  // Fields are matched by name, not by number or type name: the Header case has UUID as field 1
  // and Timestamp as field 3 and still yields the same block. The numbers in a value must follow
  // the field order of that case's own RecordType, so in Tx OwnerID is 3 and Nonce 5. The garbage
  // in the last case lies behind the value message and is ignored, whereas extra bytes inside a
  // message are an error in RejectsMalformedStreams.
  const struct {
    const char* name;
    std::string stream;
    Block expected;
  } cases[] = {
      {"other type numbers, list and transaction first",
       ListType(200, "[]T", 7000) + RecordType(7000, "T", kTransactionFields) +
           RecordType(90, "Block",
                      {{"Timestamp", kFloat},
                       {"MinerAddress", kText},
                       {"UUID", kUint},
                       {"Height", kUint},
                       {"ParentUUID", kUint},
                       {"Transactions", 200}}) +
           Value(90, three_value.substr(3)),
       three},
      {"block described before the list it refers to",
       RecordType(64, "Block", kBlockFields) + RecordType(65, "Transaction", kTransactionFields) +
           ListType(66, "[]blockchain.Transaction", 65) + three_value,
       three},
      {"sender record with another name, another field order and extra fields of every kind",
       RecordType(300, "Inner", {{"Level", kUint}, {"Inner", 300}}) +
           RecordType(301, "Pair", {{"Name", kText}, {"Weight", kFloat}}) +
           ListType(302, "[]Pair", 301) + ListType(303, "[]uint", kUint) +
           RecordType(65, "Tx",
                      {{"Memo", kText},
                       {"Data", kText},
                       {"Score", kFloat},
                       {"OwnerID", kUint},
                       {"Parts", 303},
                       {"Nonce", kUint},
                       {"Signed", kBool}}) +
           ListType(66, "[]Tx", 65) +
           RecordType(64, "Header",
                      {{"Version", kInt},
                       {"UUID", kUint},
                       {"Flag", kBool},
                       {"Timestamp", kFloat},
                       {"Blob", kBytes},
                       {"Phase", kComplex},
                       {"Height", kUint},
                       {"Note", kText},
                       {"Inner", 300},
                       {"Pairs", 302},
                       {"MinerAddress", kText},
                       {"ParentUUID", kUint},
                       {"Transactions", 66},
                       {"Trailer", kText}}) +
           Value(64, Record({{0, Int(-5)},
                             {1, Uint(three.UUID)},
                             {2, Uint(1)},
                             {3, Float(three.Timestamp)},
                             {4, Text("\x01\x02")},
                             {5, Float(1.5) + Float(-2.0)},
                             {6, Uint(three.Height)},
                             {7, Text("note")},
                             {8, Nested(3)},
                             {9, List({Record({{0, Text("a")}, {1, Float(0.5)}}), Record({})})},
                             {10, Text(three.MinerAddress)},
                             {11, Uint(three.ParentUUID)},
                             {12, List({Record({{0, Text("m")},
                                                {1, Text("hello")},
                                                {2, Float(3.0)},
                                                {3, Uint(7)},
                                                {4, List({Uint(1), Uint(300)})},
                                                {6, Uint(1)}}),
                                        Record({{3, Uint(7)}, {5, Uint(1)}}), Record({})})},
                             {13, Text("end")}})),
       three},
      {"fields the stream lacks are left alone",
       RecordType(64, "B", {{"UUID", kUint}, {"Height", kUint}}) +
           Value(64, Record({{0, Uint(9)}, {1, Uint(4)}})),
       some_fields},
      {"a hundred other types",
       ManyTypes() + RecordType(64, "B", {{"Extra", 1003}, {"UUID", kUint}, {"Height", kUint}}) +
           Value(64, Record({{0, Record({{0, Uint(5)}})}, {1, Uint(9)}, {2, Uint(4)}})),
       some_fields},
      {"a record without fields", RecordType(64, "B", {}) + Value(64, Record({})), Block{}},
      {"an empty list written out",
       kPrefix + Value(64, Record({{2, Uint(9)}, {3, Uint(4)}, {5, List({})}})), some_fields},
      {"our descriptions followed by one more",
       kPrefix + RecordType(67, "Unused", {{"X", kUint}}) + three_value, three},
      {"values nested deeply but within bounds",
       RecordType(64, "B", {{"UUID", kUint}, {"Height", kUint}, {"Inner", 70}}) +
           RecordType(70, "Inner", {{"Level", kUint}, {"Inner", 70}}) +
           Value(64, Record({{0, Uint(9)}, {1, Uint(4)}, {2, Nested(25)}})),
       some_fields},
      {"bytes after the value", ToGob(three) + "\x05garbage", three},
  };
  for (const auto& c : cases) {
    // Decoding leaves fields absent from the stream alone, so a block reused between cases would
    // carry over old values.
    Block decoded;
    const platform::Status status = Decode(c.stream, decoded);
    // The streamed operands are evaluated only when the check fails, so error() is not called on a
    // successful status.
    EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message;
    EXPECT_EQ(decoded, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Failures

// Our descriptions with one field of Block or Transaction given another type.
std::string WithFieldType(const Fields& fields, const std::string& name, int64_t type) {
  Fields changed = fields;
  // A name that matches no field changes nothing and leaves the descriptions valid, so the calling
  // case would then fail to see an error.
  for (auto& field : changed) {
    if (field.first == name) field.second = type;
  }
  // Compares addresses, not contents. Callers must pass kBlockFields or kTransactionFields itself;
  // a copy of the block's fields would be taken for the transaction's.
  const bool block = &fields == &kBlockFields;
  // Types 67 and 68 exist for the cases that make Transactions a list of integers or a list of
  // lists, while 99 stays undescribed. The value is an empty record, so the error has to come from
  // checking the descriptions and not from reading a field.
  return RecordType(64, "Block", block ? changed : kBlockFields) +
         ListType(66, "[]blockchain.Transaction", 65) + ListType(67, "[]uint", kUint) +
         ListType(68, "[][]blockchain.Transaction", 66) +
         RecordType(65, "Transaction", block ? kTransactionFields : changed) +
         Value(64, Record({}));
}

TEST(GobTest, RejectsMalformedStreams) {
  const std::string three = ToGob(ThreeTransactions());
  const std::string three_value = three.substr(kPrefix.size());
  // The descriptions in front are valid, so the fault lies in the record alone. It is passed as
  // bytes and may be broken in any way, such as lacking its end mark.
  auto own_value = [&](const std::string& record) { return kPrefix + Value(64, record); };

  // Some broken bytes worked out: step 07 leads from -1 to field 6, one past Transactions, and f7
  // announces nine bytes. The type number f8 followed by eight ff is -2^63, whose negation does
  // not fit in int64_t. The text of 0x40 bytes has one byte in its message but a hundred behind
  // it, so the bound must be the message's end and not the stream's.
  const struct {
    const char* name;
    std::string stream;
    const char* error;
  } cases[] = {
      {"empty", "", "unexpected end"},
      {"message longer than the bytes", three.substr(0, three.size() - 1), "unexpected end"},
      {"empty message", Message(""), "unexpected end"},
      {"value before the descriptions", three_value + kPrefix, "undefined type 64"},
      {"type defined twice",
       kPrefix + RecordType(65, "Transaction", kTransactionFields) + three_value,
       "type 65 defined twice"},
      {"type defined twice among many", ManyTypes() + RecordType(1002, "T", {}) + three,
       "type 1002 defined twice"},
      {"type number below 64", RecordType(63, "Low", {}) + three, "type number 63 is reserved"},
      {"type number out of range", Message(Hex("f8 ff ff ff ff ff ff ff ff")) + three,
       "out of range"},
      {"map description",
       Message(Int(-70) +
               Record({{3, Record({{0, Common("map", 70)}, {1, Int(6)}, {2, Int(6)}})}})) +
           three,
       "unsupported kind"},
      {"description of two kinds",
       Message(Int(-70) + Record({{1, Record({{1, Int(3)}})}, {2, Record({})}})) + three,
       "more than one kind"},
      {"empty description", Message(Int(-70) + Record({})) + three, "empty type description"},
      {"extra bytes after a description",
       Message(Int(-70) + Record({{1, Record({{1, Int(3)}})}}) + "x") + three, "extra data"},
      {"value of a list type", kPrefix + Value(66, List({})), "not a record"},
      {"value of a built-in type", Value(3, Uint(5)), "undefined type 3"},
      {"no field matches Block",
       RecordType(64, "Other", {{"Foo", kUint}}) + Value(64, Record({{0, Uint(1)}})), "no field"},
      {"Timestamp not a float", WithFieldType(kBlockFields, "Timestamp", kUint), "Timestamp"},
      {"MinerAddress a byte list", WithFieldType(kBlockFields, "MinerAddress", kBytes),
       "MinerAddress"},
      {"UUID signed", WithFieldType(kBlockFields, "UUID", kInt), "UUID"},
      {"Height a text", WithFieldType(kBlockFields, "Height", kText), "Height"},
      {"ParentUUID a float", WithFieldType(kBlockFields, "ParentUUID", kFloat), "ParentUUID"},
      {"Transactions an integer", WithFieldType(kBlockFields, "Transactions", kUint),
       "Transactions"},
      {"Transactions a record", WithFieldType(kBlockFields, "Transactions", 65), "Transactions"},
      {"Transactions a list of integers", WithFieldType(kBlockFields, "Transactions", 67),
       "Transactions"},
      {"Transactions a list of lists", WithFieldType(kBlockFields, "Transactions", 68),
       "Transactions"},
      {"Transactions of an undefined type", WithFieldType(kBlockFields, "Transactions", 99),
       "Transactions"},
      {"OwnerID signed", WithFieldType(kTransactionFields, "OwnerID", kInt), "OwnerID"},
      {"Nonce a bool", WithFieldType(kTransactionFields, "Nonce", kBool), "Nonce"},
      {"Data a byte list", WithFieldType(kTransactionFields, "Data", kBytes), "Data"},
      {"Height beyond 32 bits", own_value(Record({{3, Uint(1ull << 32)}})), "Height 4294967296"},
      {"OwnerID beyond 32 bits", own_value(Record({{5, List({Record({{0, Uint(1ull << 32)}})})}})),
       "OwnerID"},
      {"Nonce beyond 32 bits", own_value(Record({{5, List({Record({{1, Uint(1ull << 40)}})})}})),
       "Nonce"},
      {"integer of nine bytes", own_value(Hex("03 f7 01 02 03 04 05 06 07 08 09 00")),
       "longer than 8 bytes"},
      {"text longer than its message",
       kPrefix + Message(Int(64) + Hex("02 40 61")) + std::string(100, 'a'), "unexpected end"},
      {"huge list count", own_value(Record({{5, Uint(1ull << 40)}})), "unexpected end"},
      {"huge text length", own_value(Record({{1, Uint(1ull << 40)}})), "unexpected end"},
      {"list longer than its message", own_value(Record({{5, Uint(3) + Record({})}})),
       "unexpected end"},
      {"field number beyond the record", own_value(Hex("07 00")), "field number out of range"},
      {"transaction field number beyond the record", own_value(Record({{5, List({Hex("04 00")})}})),
       "field number out of range"},
      {"unterminated record", kPrefix + Message(Int(64) + Hex("04 03")), "unexpected end"},
      {"extra bytes after the value", kPrefix + Message(Int(64) + Record({}) + "xy"), "extra data"},
      {"skipped field of an undefined type",
       RecordType(64, "B", {{"UUID", kUint}, {"Odd", 99}}) + Value(64, Record({{1, Uint(1)}})),
       "type 99"},
      {"skipped field of an interface type",
       RecordType(64, "B", {{"UUID", kUint}, {"Any", 8}}) + Value(64, Record({{1, Uint(1)}})),
       "type 8"},
      {"values nested too deeply",
       RecordType(64, "B", {{"UUID", kUint}, {"Inner", 70}}) +
           RecordType(70, "Inner", {{"Level", kUint}, {"Inner", 70}}) +
           Value(64, Record({{1, Nested(40)}})),
       "nested too deeply"},
  };
  for (const auto& c : cases) {
    Block decoded;
    const platform::Status status = Decode(c.stream, decoded);
    // An ASSERT, because the next line reads the error, which only a failed status has.
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_THAT(status.error().message, HasSubstr(c.error)) << c.name;
  }
}

TEST(GobTest, EveryTruncationFails) {
  const std::string bytes = ToGob(ThreeTransactions());
  // Stops before the full size, since the whole stream is valid. Cuts at 0, 103, 143 and 200 fall
  // between messages, where nothing is torn, and must still fail for want of a value.
  for (size_t size = 0; size < bytes.size(); ++size) {
    Block decoded;
    EXPECT_FALSE(Decode(bytes.substr(0, size), decoded).ok()) << size;
  }
}

}  // namespace
