#include "blockchain/json-forms.hpp"

#include <array>

namespace blockchain {

namespace {
constexpr std::array<std::string_view, 3> kTransactionFields{"OwnerID", "Nonce", "Data"};
constexpr std::array<std::string_view, 6> kBlockFields{"Timestamp", "MinerAddress", "UUID",
                                                       "Height",    "ParentUUID",   "Transactions"};
constexpr std::array<std::string_view, 2> kOwnerEntryFields{"OwnerID", "ConfirmationScore"};
constexpr std::array<std::string_view, 2> kOwnedTxFields{"Tx", "ConfirmationScore"};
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
    writer.BeginArray();
    for (const auto& tx : block.Transactions) WriteJson(writer, tx);
    writer.EndArray();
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

std::string TransactionsToJson(const Block& block) {
  if (!block.HasTransactions && block.Transactions.empty()) return "null";
  std::string out;
  platform::JsonWriter writer(out);
  writer.BeginArray();
  for (const auto& tx : block.Transactions) WriteJson(writer, tx);
  writer.EndArray();
  return out;
}

platform::Status TransactionsFromJson(std::string_view text, Block& block) {
  // Malformed text leaves the block as it was, so the list is decoded aside.
  TransactionList transactions = block.Transactions;
  platform::JsonDecoder decoder(text);
  bool is_list = decoder.NextIsArray();
  decoder.Decode(transactions);
  decoder.ExpectEnd();
  if (decoder.malformed()) return decoder.status();
  if (is_list) block.HasTransactions = true;
  block.Transactions = std::move(transactions);
  return decoder.status();
}

}  // namespace blockchain
