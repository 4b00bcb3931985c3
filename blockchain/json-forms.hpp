// The JSON forms of the ledger's records, as the HTTP APIs and the backup file
// carry them: keys named like the fields, in the order of declaration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/chain.hpp"
#include "platform/json.hpp"

namespace blockchain {

// {"OwnerID":..,"Nonce":..,"Data":..}
void WriteJson(platform::JsonWriter& writer, const Transaction& tx);
// {"Timestamp":..,"MinerAddress":..,"UUID":..,"Height":..,"ParentUUID":..,
// "Transactions":[..]}; "Transactions" is left out when the list is absent or
// empty.
void WriteJson(platform::JsonWriter& writer, const Block& block);
// {"OwnerID":..,"ConfirmationScore":..}
void WriteJson(platform::JsonWriter& writer, const OwnerEntry& entry);
// {"Tx":{..},"ConfirmationScore":..}
void WriteJson(platform::JsonWriter& writer, const OwnedTx& owned);

// Decoding with the rules of platform::JsonDecoder. A block's "Transactions"
// array, even an empty one, gives the block a list; null leaves it without.
void DecodeJson(platform::JsonDecoder& decoder, Transaction& tx);
void DecodeJson(platform::JsonDecoder& decoder, Block& block);
void DecodeJson(platform::JsonDecoder& decoder, OwnerEntry& entry);
void DecodeJson(platform::JsonDecoder& decoder, OwnedTx& owned);

// The block's transaction list as compact JSON: "null" when the block has no
// list, "[]" when it has an empty one, else an array of transaction objects.
std::string TransactionsToJson(const Block& block);

// Decodes `text`, one JSON value, into the block's transaction list; "null"
// leaves the block without a list. On a failure the block keeps what was
// decoded before it: nothing for malformed JSON, the well-formed transactions
// and fields for a value of the wrong type.
platform::Status TransactionsFromJson(std::string_view text, Block& block);

}  // namespace blockchain
