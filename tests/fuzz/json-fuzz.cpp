// fuzz-sources: platform/json.cpp blockchain/json-forms.cpp blockchain/shared-text.cpp
// Feeds the JSON decoding of request bodies twice per input: the bytes as they
// are, and a POST /blocks body that the bytes steer through the cases the
// grammar allows (folded, escaped, repeated and unknown keys, nulls, every
// number notation and range edge, escapes and lone surrogates, invalid UTF-8,
// control bytes, deep nesting, cuts, trailing text). Besides the sanitizers'
// checks: whatever decodes is written again, and that text must decode to the
// same values, down to the sign of a zero.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/json-forms.hpp"
#include "platform/json.hpp"

namespace {

using blockchain::Block;
using blockchain::Transaction;

// Builds a body from the fuzzer's bytes; when they run out, every choice takes
// its first option, so the body still ends well-formed.
class BodyGenerator {
 public:
  explicit BodyGenerator(FuzzedDataProvider& input) : in_(input) {}

  std::string Blocks() {
    list([&] { object(kBlockKeys, [&](size_t field) { blockValue(field); }); });
    if (in_.ConsumeBool()) out_ += pick(kTrailers);
    if (in_.ConsumeBool()) out_.resize(in_.ConsumeIntegralInRange<size_t>(0, out_.size()));
    return std::move(out_);
  }

 private:
  // Names of fields with spellings that match them; the last ones match none.
  static constexpr std::array<std::string_view, 10> kBlockKeys = {
      "Timestamp",    "MinerAddress", "UUID",       "Height", "ParentUUID",
      "Transactions", "uuid",         "\\u0055UID", "X",      "\\ud800"};
  static constexpr std::array<std::string_view, 8> kTxKeys = {
      "OwnerID", "Nonce", "Data", "ownerid", "NONCE", "d\\u0061ta", "Extra", "\\udc00"};
  static constexpr std::array<std::string_view, 24> kNumbers = {"0",
                                                                "-0",
                                                                "1",
                                                                "-1",
                                                                "4294967295",
                                                                "4294967296",
                                                                "18446744073709551615",
                                                                "18446744073709551616",
                                                                "1765700000.5",
                                                                "1.5",
                                                                "-0.0",
                                                                "1e2",
                                                                "1E+2",
                                                                "10E-1",
                                                                "0e99999999999999999999",
                                                                "1e-2147483648",
                                                                "1e309",
                                                                "1.7976931348623157e308",
                                                                "1.7976931348623159e308",
                                                                "4.9e-324",
                                                                "2.4e-324",
                                                                "-1e-400",
                                                                "01",
                                                                "1."};
  static constexpr std::array<std::string_view, 18> kStringPieces = {
      "plain",        "\\n",      "\\b\\f",         "\\u00e9",      "\\ud83d\\ude00",
      "\\ud800",      "\\udc00",  "\\ud800\\u0041", "\\/\\\"\\\\",  "<&>",
      "\xE2\x80\xA8", "\xC5\xBF", "\xFF",           "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\x01",         "\\x",      "\\u12"};
  static constexpr std::array<std::string_view, 6> kBlanks = {"", " ", "\n", "\t", "\r\n  ", "\f"};
  static constexpr std::array<std::string_view, 5> kTrailers = {"", " trailing [", "]", "{",
                                                                std::string_view("\0", 1)};

  template <size_t N>
  std::string_view pick(const std::array<std::string_view, N>& options) {
    return options[in_.ConsumeIntegralInRange<size_t>(0, N - 1)];
  }

  void blank() { out_ += pick(kBlanks); }

  // [element, ...] with up to four elements, or null.
  template <class Element>
  void list(Element&& element) {
    if (in_.ConsumeIntegralInRange(0, 15) == 0) {
      out_ += "null";
      return;
    }
    out_ += '[';
    int count = in_.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) {
      if (i > 0) out_ += ',';
      blank();
      element();
    }
    out_ += ']';
  }

  template <size_t N, class Value>
  void object(const std::array<std::string_view, N>& keys, Value&& value) {
    if (in_.ConsumeIntegralInRange(0, 15) == 0) return other();
    out_ += '{';
    int count = in_.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) {
      if (i > 0) out_ += ',';
      size_t field = in_.ConsumeIntegralInRange<size_t>(0, N - 1);
      out_ += '"';
      out_ += keys[field];
      out_ += "\":";
      blank();
      value(field);
    }
    out_ += '}';
  }

  void blockValue(size_t field) {
    if (field == 5 && in_.ConsumeBool()) {
      return list([&] { object(kTxKeys, [&](size_t) { scalar(); }); });
    }
    scalar();
  }

  // A value of any kind, most of them of the kinds the fields take.
  void scalar() {
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0:
      case 1:
        out_ += pick(kNumbers);
        return;
      case 2:
        return randomNumber();
      case 3:
      case 4:
        return string();
      default:
        return other();
    }
  }

  // Digits, a fraction and an exponent of any length.
  void randomNumber() {
    if (in_.ConsumeBool()) out_ += '-';
    out_ += std::to_string(in_.ConsumeIntegral<uint64_t>());
    if (in_.ConsumeBool()) out_ += "." + std::to_string(in_.ConsumeIntegral<uint32_t>());
    if (in_.ConsumeBool()) {
      out_ += in_.ConsumeBool() ? "e-" : "E+";
      out_ += std::to_string(in_.ConsumeIntegral<uint64_t>());
    }
  }

  void string() {
    out_ += '"';
    int count = in_.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) out_ += pick(kStringPieces);
    out_ += '"';
  }

  // null, a bool, or nested arrays and objects around the nesting limit.
  void other() {
    switch (in_.ConsumeIntegralInRange(0, 4)) {
      case 0:
        out_ += "null";
        return;
      case 1:
        out_ += in_.ConsumeBool() ? "true" : "false";
        return;
      case 2:
        out_ += "{\"a\":[{},[],\"x\",-1.5e3,null]}";
        return;
      default: {
        size_t depth = in_.ConsumeIntegralInRange(0, 7) != 0
                           ? in_.ConsumeIntegralInRange<size_t>(0, 64)
                           : in_.ConsumeIntegralInRange<size_t>(9998, 10002);
        bool objects = in_.ConsumeBool();
        for (size_t i = 0; i < depth; ++i) out_ += objects ? "{\"k\":" : "[";
        out_ += "0";
        for (size_t i = 0; i < depth; ++i) out_ += objects ? "}" : "]";
      }
    }
  }

  FuzzedDataProvider& in_;
  std::string out_;
};

// Equal as the JSON form carries blocks: a list is present exactly when it has
// transactions, and a zero keeps its sign.
bool sameBlock(const Block& a, const Block& b) {
  return std::bit_cast<uint64_t>(a.Timestamp) == std::bit_cast<uint64_t>(b.Timestamp) &&
         a.MinerAddress == b.MinerAddress && a.UUID == b.UUID && a.Height == b.Height &&
         a.ParentUUID == b.ParentUUID && a.Transactions == b.Transactions;
}

template <class T, class Write>
std::string written(const T& value, Write&& write) {
  std::string text;
  platform::JsonWriter writer(text);
  write(writer, value);
  return text;
}

// Decodes `text` as each body the node takes; what decodes must come back
// unchanged through its written form.
void checkRoundTrips(std::string_view text) {
  Transaction tx;
  if (platform::DecodeFirstJson(text, tx).ok()) {
    Transaction again;
    std::string json = written(tx, [](auto& w, const auto& t) { blockchain::WriteJson(w, t); });
    if (!platform::DecodeFirstJson(json, again).ok() || !(again == tx)) std::abort();
  }

  std::vector<std::string> hosts;
  if (platform::DecodeFirstJson(text, hosts).ok()) {
    std::vector<std::string> again;
    std::string json = written(hosts, [](auto& w, const auto& list) {
      w.BeginArray();
      for (const auto& host : list) w.String(host);
      w.EndArray();
    });
    if (!platform::DecodeFirstJson(json, again).ok() || again != hosts) std::abort();
  }

  std::vector<Block> blocks;
  if (!platform::DecodeFirstJson(text, blocks).ok()) return;
  std::string json = written(blocks, [](auto& w, const auto& list) {
    w.BeginArray();
    for (const auto& block : list) blockchain::WriteJson(w, block);
    w.EndArray();
  });
  std::vector<Block> again;
  if (!platform::DecodeFirstJson(json, again).ok() || again.size() != blocks.size()) std::abort();
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!sameBlock(blocks[i], again[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkRoundTrips(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider input(data, size);
  checkRoundTrips(BodyGenerator(input).Blocks());
  return 0;
}
