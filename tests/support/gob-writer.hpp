// The primitives of the binary block form, written by hand from their rules and
// independent of the encoder, for tests and benchmarks that craft streams.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support::gob {

// An unsigned integer: one byte below 128, else minus the byte count, then the
// value big-endian without leading zero bytes.
inline std::string Uint(uint64_t value) {
  if (value < 128) return std::string(1, static_cast<char>(value));
  std::string big_endian;
  for (; value != 0; value >>= 8) big_endian.insert(big_endian.begin(), static_cast<char>(value));
  return static_cast<char>(256 - big_endian.size()) + big_endian;
}

// A signed integer: 2i for i >= 0, 2(-i-1)+1 otherwise, as an unsigned integer.
inline std::string Int(int64_t value) {
  const uint64_t bits =
      value < 0 ? (~static_cast<uint64_t>(value) << 1) | 1 : static_cast<uint64_t>(value) << 1;
  return Uint(bits);
}

// A float: its bit pattern with the eight bytes reversed, as an unsigned integer.
inline std::string Float(double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  uint64_t reversed = 0;
  for (int i = 0; i < 8; ++i, bits >>= 8) reversed = (reversed << 8) | (bits & 0xff);
  return Uint(reversed);
}

inline std::string Text(std::string_view text) { return Uint(text.size()) + std::string(text); }

inline std::string Message(const std::string& payload) { return Uint(payload.size()) + payload; }

}  // namespace testing_support::gob
