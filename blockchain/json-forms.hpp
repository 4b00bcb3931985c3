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

// The block's transaction list as a JSON value of its own, as the backup file
// stores it: one writer and its reader.

// Appends the list as compact JSON to `out`: "null" when the block has no list,
// "[]" when it has an empty one, else the array of transaction objects, written
// as WriteJson(Block) writes its "Transactions" member.
void PutTransactions(std::string& out, const Block& block);

// Decodes `text`, one JSON value, into the block's transaction list with the
// rules of platform::JsonDecoder; "null" leaves the block without a list. On a
// failure the block keeps what was decoded before it: nothing for malformed
// JSON, the well-formed transactions and fields for a value of the wrong type.
// What PutTransactions writes for plain printable ASCII payloads is read on a
// quick path that gives the same result without the general decoder.
platform::Status GetTransactions(std::string_view text, Block& block);

}  // namespace blockchain
