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

void DecodeJson(platform::JsonDecoder& decoder, const boost::json::value& value, Transaction& tx) {
  decoder.DecodeObject(value, "Transaction", kTransactionFields,
                       [&](int field, const boost::json::value& member) {
                         switch (field) {
                           case 0:
                             return decoder.Decode(member, tx.OwnerID);
                           case 1:
                             return decoder.Decode(member, tx.Nonce);
                           default:
                             return decoder.Decode(member, tx.Data);
                         }
                       });
}

void DecodeJson(platform::JsonDecoder& decoder, const boost::json::value& value, Block& block) {
  decoder.DecodeObject(value, "Block", kBlockFields,
                       [&](int field, const boost::json::value& member) {
                         switch (field) {
                           case 0:
                             return decoder.Decode(member, block.Timestamp);
                           case 1:
                             return decoder.Decode(member, block.MinerAddress);
                           case 2:
                             return decoder.Decode(member, block.UUID);
                           case 3:
                             return decoder.Decode(member, block.Height);
                           case 4:
                             return decoder.Decode(member, block.ParentUUID);
                           default:
                             if (member.is_array()) block.HasTransactions = true;
                             return decoder.Decode(member, block.Transactions);
                         }
                       });
}

void DecodeJson(platform::JsonDecoder& decoder, const boost::json::value& value,
                OwnerEntry& entry) {
  decoder.DecodeObject(value, "OwnerEntry", kOwnerEntryFields,
                       [&](int field, const boost::json::value& member) {
                         if (field == 0) return decoder.Decode(member, entry.OwnerID);
                         return decoder.Decode(member, entry.ConfirmationScore);
                       });
}

void DecodeJson(platform::JsonDecoder& decoder, const boost::json::value& value, OwnedTx& owned) {
  decoder.DecodeObject(value, "OwnedTx", kOwnedTxFields,
                       [&](int field, const boost::json::value& member) {
                         if (field == 0) return decoder.Decode(member, owned.Tx);
                         return decoder.Decode(member, owned.ConfirmationScore);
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
  unsigned char buffer[4096];
  boost::json::monotonic_resource resource(buffer, sizeof buffer);
  auto value = platform::ParseWholeJson(text, &resource);
  if (!value.ok()) return value.error();
  if (value->is_array()) block.HasTransactions = true;
  platform::JsonDecoder decoder;
  decoder.Decode(*value, block.Transactions);
  return decoder.status();
}

}  // namespace blockchain
