#include "blockchain/json-forms.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace blockchain {

namespace {
constexpr std::array<std::string_view, 3> kTransactionFields{"OwnerID", "Nonce", "Data"};
constexpr std::array<std::string_view, 6> kBlockFields{"Timestamp", "MinerAddress", "UUID",
                                                       "Height",    "ParentUUID",   "Transactions"};
constexpr std::array<std::string_view, 2> kOwnerEntryFields{"OwnerID", "ConfirmationScore"};
constexpr std::array<std::string_view, 2> kOwnedTxFields{"Tx", "ConfirmationScore"};

void writeTransactionArray(platform::JsonWriter& writer, const TransactionList& txs) {
  writer.BeginArray();
  for (const auto& tx : txs) WriteJson(writer, tx);
  writer.EndArray();
}

// Reads a transaction list in the exact form PutTransactions gives it to lists
// whose payloads are plain printable ASCII: "null", "[]", or objects with the
// keys "OwnerID", "Nonce", "Data" in that order, numbers without leading zeros,
// nothing between the tokens. For such text the result is the general
// decoder's; any other text is left to the general decoder (false, block
// unchanged). Most stored lists take this path, which a restore of a long chain
// needs.
class PlainListReader {
 public:
  explicit PlainListReader(std::string_view text) : rest_(text) {}

  bool Read(Block& block) {
    if (rest_ == "null") return true;
    TransactionList txs;
    if (!take("[")) return false;
    if (!take("]")) {
      do {
        Transaction& tx = txs.emplace_back();
        if (!take("{\"OwnerID\":") || !number(tx.OwnerID) || !take(",\"Nonce\":") ||
            !number(tx.Nonce) || !take(",\"Data\":\"") || !plainString(tx.Data) || !take("}")) {
          return false;
        }
      } while (take(","));
      if (!take("]")) return false;
    }
    if (!rest_.empty()) return false;
    block.HasTransactions = true;
    block.Transactions = std::move(txs);
    return true;
  }

 private:
  bool take(std::string_view token) {
    if (!rest_.starts_with(token)) return false;
    rest_.remove_prefix(token.size());
    return true;
  }

  bool number(uint32_t& out) {
    size_t digits = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') ++digits;
    if (digits == 0 || (digits > 1 && rest_[0] == '0')) return false;
    auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + digits, out);
    if (ec != std::errc() || end != rest_.data() + digits) return false;
    rest_.remove_prefix(digits);
    return true;
  }

  // The string's text up to its closing quote, which is consumed.
  bool plainString(std::string& out) {
    size_t end = 0;
    while (end < rest_.size() && rest_[end] != '"') {
      unsigned char c = static_cast<unsigned char>(rest_[end]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++end;
    }
    if (end == rest_.size()) return false;
    out.assign(rest_.substr(0, end));
    rest_.remove_prefix(end + 1);
    return true;
  }

  std::string_view rest_;
};

}  // namespace

void WriteJson(platform::JsonWriter& writer, const Transaction& tx) {
  writer.BeginObject();
  writer.Key("OwnerID");
  writer.Uint(tx.OwnerID);
  writer.Key("Nonce");
  writer.Uint(tx.Nonce);
  writer.Key("Data");
  writer.String(tx.Data);
  writer.EndObject();
}

void WriteJson(platform::JsonWriter& writer, const Block& block) {
  writer.BeginObject();
  writer.Key("Timestamp");
  writer.Double(block.Timestamp);
  writer.Key("MinerAddress");
  writer.String(block.MinerAddress);
  writer.Key("UUID");
  writer.Uint(block.UUID);
  writer.Key("Height");
  writer.Uint(block.Height);
  writer.Key("ParentUUID");
  writer.Uint(block.ParentUUID);
  if (!block.Transactions.empty()) {
    writer.Key("Transactions");
    writeTransactionArray(writer, block.Transactions);
  }
  writer.EndObject();
}

void WriteJson(platform::JsonWriter& writer, const OwnerEntry& entry) {
  writer.BeginObject();
  writer.Key("OwnerID");
  writer.Uint(entry.OwnerID);
  writer.Key("ConfirmationScore");
  writer.Uint(entry.ConfirmationScore);
  writer.EndObject();
}

void WriteJson(platform::JsonWriter& writer, const OwnedTx& owned) {
  writer.BeginObject();
  writer.Key("Tx");
  WriteJson(writer, owned.Tx);
  writer.Key("ConfirmationScore");
  writer.Uint(owned.ConfirmationScore);
  writer.EndObject();
}

void DecodeJson(platform::JsonDecoder& decoder, Transaction& tx) {
  decoder.DecodeObject("Transaction", kTransactionFields, [&](int field) {
    switch (field) {
      case 0:
        return decoder.Decode(tx.OwnerID);
      case 1:
        return decoder.Decode(tx.Nonce);
      default:
        return decoder.Decode(tx.Data);
    }
  });
}

void DecodeJson(platform::JsonDecoder& decoder, Block& block) {
  decoder.DecodeObject("Block", kBlockFields, [&](int field) {
    switch (field) {
      case 0:
        return decoder.Decode(block.Timestamp);
      case 1: {
        // Decoded aside: the address is shared with other blocks.
        std::string miner = block.MinerAddress;
        decoder.Decode(miner);
        block.MinerAddress = miner;
        return;
      }
      case 2:
        return decoder.Decode(block.UUID);
      case 3:
        return decoder.Decode(block.Height);
      case 4:
        return decoder.Decode(block.ParentUUID);
      default:
        if (decoder.NextIsArray()) block.HasTransactions = true;
        return decoder.Decode(block.Transactions);
    }
  });
}

void DecodeJson(platform::JsonDecoder& decoder, OwnerEntry& entry) {
  decoder.DecodeObject("OwnerEntry", kOwnerEntryFields, [&](int field) {
    if (field == 0) return decoder.Decode(entry.OwnerID);
    return decoder.Decode(entry.ConfirmationScore);
  });
}

void DecodeJson(platform::JsonDecoder& decoder, OwnedTx& owned) {
  decoder.DecodeObject("OwnedTx", kOwnedTxFields, [&](int field) {
    if (field == 0) return decoder.Decode(owned.Tx);
    return decoder.Decode(owned.ConfirmationScore);
  });
}

void PutTransactions(std::string& out, const Block& block) {
  if (!block.HasTransactions && block.Transactions.empty()) {
    out += "null";
    return;
  }
  platform::JsonWriter writer(out);
  writeTransactionArray(writer, block.Transactions);
}

platform::Status GetTransactions(std::string_view text, Block& block) {
  if (PlainListReader(text).Read(block)) return {};
  // Malformed text leaves the block as it was, so the list is decoded aside.
  TransactionList transactions = block.Transactions;
  // A stored row keeps what decodes, even after a value that does not fit.
  platform::JsonDecoder decoder(text, platform::JsonDecoder::AfterMismatch::kKeepDecoding);
  bool is_list = decoder.NextIsArray();
  decoder.Decode(transactions);
  decoder.ExpectEnd();
  if (decoder.malformed()) return decoder.status();
  if (is_list) block.HasTransactions = true;
  block.Transactions = std::move(transactions);
  return decoder.status();
}

}  // namespace blockchain
