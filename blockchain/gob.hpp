// The binary block form: the self-describing byte stream in which a block
// travels between nodes (a UDP announcement, the payload of a fetched block).
// Every encoding is a fresh stream: type descriptions first, then the value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "blockchain/block.hpp"
#include "platform/result.hpp"

namespace blockchain {

// The block in the binary block form. Never fails.
std::string ToGob(const Block& block);

// Decodes one block from the start of `bytes` into `block` (pass a fresh, empty
// block; fields decoded before an error keep their values). Bytes after the
// first value are ignored. Safe on any input.
platform::Status FromGob(Block& block, std::span<const uint8_t> bytes);

// The same, for bytes held in a string (a datagram, a gRPC bytes field).
inline platform::Status FromGob(Block& block, std::string_view bytes) {
  return FromGob(block, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace blockchain
