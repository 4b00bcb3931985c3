// The binary block form.
//
// A stream is a sequence of messages (a length, then that many bytes). A message
// that starts with a negative number defines a type: the record and list
// descriptions that make the stream self-describing. The first message that
// starts with a number of zero or more is the value, a record of that type.
//
// Encoding writes the same three descriptions before every block, so they are
// kept as fixed bytes. Decoding reads any stream of this form: the descriptions
// are parsed into a Schema, the value's record fields are matched to the fields
// of Block and Transaction by name into a plan, and the value is read by the
// plan, skipping what Block lacks. A stream that starts with our own three
// descriptions uses a plan built once from those bytes.
//
// The decoder reads bytes from any host of the network, so every length and
// count is checked against the bytes left before anything is read or allocated,
// nesting is bounded, and the work done is proportional to the bytes read.
#include "blockchain/gob.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

namespace blockchain {

namespace {

// ---------------------------------------------------------------------------
// The fixed descriptions

// The descriptions of Block (type 64), of the list of Transaction (66) and of
// Transaction (65), as three messages. Every encoded block begins with them.
constexpr uint8_t kDescriptions[] = {
    // Block: Timestamp float, MinerAddress text, UUID, Height, ParentUUID
    // unsigned, Transactions type 66.
    0x66, 0x7f, 0x03, 0x01, 0x01, 0x05, 0x42, 0x6c, 0x6f, 0x63, 0x6b, 0x01, 0xff, 0x80, 0x00, 0x01,
    0x06, 0x01, 0x09, 0x54, 0x69, 0x6d, 0x65, 0x73, 0x74, 0x61, 0x6d, 0x70, 0x01, 0x08, 0x00, 0x01,
    0x0c, 0x4d, 0x69, 0x6e, 0x65, 0x72, 0x41, 0x64, 0x64, 0x72, 0x65, 0x73, 0x73, 0x01, 0x0c, 0x00,
    0x01, 0x04, 0x55, 0x55, 0x49, 0x44, 0x01, 0x06, 0x00, 0x01, 0x06, 0x48, 0x65, 0x69, 0x67, 0x68,
    0x74, 0x01, 0x06, 0x00, 0x01, 0x0a, 0x50, 0x61, 0x72, 0x65, 0x6e, 0x74, 0x55, 0x55, 0x49, 0x44,
    0x01, 0x06, 0x00, 0x01, 0x0c, 0x54, 0x72, 0x61, 0x6e, 0x73, 0x61, 0x63, 0x74, 0x69, 0x6f, 0x6e,
    0x73, 0x01, 0xff, 0x84, 0x00, 0x00, 0x00,
    // "[]blockchain.Transaction": a list of type 65.
    0x27, 0xff, 0x83, 0x02, 0x01, 0x01, 0x18, 0x5b, 0x5d, 0x62, 0x6c, 0x6f, 0x63, 0x6b, 0x63, 0x68,
    0x61, 0x69, 0x6e, 0x2e, 0x54, 0x72, 0x61, 0x6e, 0x73, 0x61, 0x63, 0x74, 0x69, 0x6f, 0x6e, 0x01,
    0xff, 0x84, 0x00, 0x01, 0xff, 0x82, 0x00, 0x00,
    // Transaction: OwnerID, Nonce unsigned, Data text.
    0x38, 0xff, 0x81, 0x03, 0x01, 0x01, 0x0b, 0x54, 0x72, 0x61, 0x6e, 0x73, 0x61, 0x63, 0x74, 0x69,
    0x6f, 0x6e, 0x01, 0xff, 0x82, 0x00, 0x01, 0x03, 0x01, 0x07, 0x4f, 0x77, 0x6e, 0x65, 0x72, 0x49,
    0x44, 0x01, 0x06, 0x00, 0x01, 0x05, 0x4e, 0x6f, 0x6e, 0x63, 0x65, 0x01, 0x06, 0x00, 0x01, 0x04,
    0x44, 0x61, 0x74, 0x61, 0x01, 0x0c, 0x00, 0x00, 0x00};
static_assert(sizeof(kDescriptions) == 200);

// Type numbers every stream knows without a description.
constexpr int64_t kBool = 1;
constexpr int64_t kInt = 2;
constexpr int64_t kUint = 3;
constexpr int64_t kFloat = 4;
constexpr int64_t kByteList = 5;
constexpr int64_t kText = 6;
constexpr int64_t kComplex = 7;
constexpr int64_t kFirstStreamType = 64;
constexpr int64_t kBlockType = 64;  // the value's type number in our own streams

// Deeper nesting of skipped values is refused, which bounds the recursion.
constexpr int kMaxDepth = 32;

// A stream may describe at most this many record fields in all (far more than
// a datagram or a fetched block can hold).
constexpr size_t kMaxFields = std::numeric_limits<int32_t>::max();

// ---------------------------------------------------------------------------
// Encoding

inline uint64_t floatBits(double value) {
  // Reversed bytes put the exponent first, so round numbers encode short.
  return __builtin_bswap64(std::bit_cast<uint64_t>(value));
}

inline size_t uintSize(uint64_t value) {
  return value < 0x80 ? 1 : 1 + (std::bit_width(value) + 7) / 8;
}

inline size_t textSize(std::string_view text) { return uintSize(text.size()) + text.size(); }

inline char* putUint(char* out, uint64_t value) {
  if (value < 0x80) {
    *out++ = static_cast<char>(value);
    return out;
  }
  const int length = (std::bit_width(value) + 7) / 8;
  *out++ = static_cast<char>(256 - length);
  const uint64_t big_endian = __builtin_bswap64(value);
  std::memcpy(out, reinterpret_cast<const char*>(&big_endian) + (8 - length), length);
  return out + length;
}

inline char* putText(char* out, std::string_view text) {
  out = putUint(out, text.size());
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// A record writer: fields come in increasing number and each is preceded by
// its distance from the previous one.
struct FieldWriter {
  char* out;
  int last = -1;

  char* field(int number) {
    *out++ = static_cast<char>(number - last);
    last = number;
    return out;
  }
};

size_t transactionSize(const Transaction& tx) {
  size_t size = 1;  // end of record
  if (tx.OwnerID != 0) size += 1 + uintSize(tx.OwnerID);
  if (tx.Nonce != 0) size += 1 + uintSize(tx.Nonce);
  if (!tx.Data.empty()) size += 1 + textSize(tx.Data);
  return size;
}

size_t blockRecordSize(const Block& block) {
  size_t size = 1;  // end of record
  if (block.Timestamp != 0) size += 1 + uintSize(floatBits(block.Timestamp));
  if (!block.MinerAddress.empty()) size += 1 + textSize(block.MinerAddress);
  if (block.UUID != 0) size += 1 + uintSize(block.UUID);
  if (block.Height != 0) size += 1 + uintSize(block.Height);
  if (block.ParentUUID != 0) size += 1 + uintSize(block.ParentUUID);
  if (!block.Transactions.empty()) {
    size += 1 + uintSize(block.Transactions.size());
    for (const Transaction& tx : block.Transactions) size += transactionSize(tx);
  }
  return size;
}

char* putTransaction(char* out, const Transaction& tx) {
  FieldWriter record{out};
  if (tx.OwnerID != 0) record.out = putUint(record.field(0), tx.OwnerID);
  if (tx.Nonce != 0) record.out = putUint(record.field(1), tx.Nonce);
  if (!tx.Data.empty()) record.out = putText(record.field(2), tx.Data);
  *record.out++ = 0;
  return record.out;
}

char* putBlockRecord(char* out, const Block& block) {
  FieldWriter record{out};
  // -0 counts as zero and is left out like 0.
  if (block.Timestamp != 0) record.out = putUint(record.field(0), floatBits(block.Timestamp));
  if (!block.MinerAddress.empty()) record.out = putText(record.field(1), block.MinerAddress);
  if (block.UUID != 0) record.out = putUint(record.field(2), block.UUID);
  if (block.Height != 0) record.out = putUint(record.field(3), block.Height);
  if (block.ParentUUID != 0) record.out = putUint(record.field(4), block.ParentUUID);
  if (!block.Transactions.empty()) {
    record.out = putUint(record.field(5), block.Transactions.size());
    for (const Transaction& tx : block.Transactions) record.out = putTransaction(record.out, tx);
  }
  *record.out++ = 0;
  return record.out;
}

// ---------------------------------------------------------------------------
// The schema a stream describes

enum class Kind : uint8_t { kRecord, kList };

// One field of a record description. The name points into the decoded bytes.
struct FieldDef {
  std::string_view name;
  int64_t type = 0;
};

// A contiguous range of Schema::actions, one per field of a record description.
struct RecordPlan {
  uint32_t first = 0;
  uint32_t count = 0;
};

// One type defined by the stream: a record (fields [first_field, +num_fields)
// of Schema::fields) or a list of `element`.
struct TypeDef {
  int64_t id = 0;
  Kind kind = Kind::kRecord;
  uint32_t first_field = 0;
  uint32_t num_fields = 0;
  int64_t element = 0;
  // A record read as Transaction is planned once, however many fields use it.
  bool has_transaction_plan = false;
  RecordPlan transaction_plan;
};

// The stream-defined types by number. Few streams define more than a handful,
// which are searched in order; beyond that an open-addressing index keyed with
// a per-process secret keeps each look-up constant-time whatever numbers the
// sender picks.
class TypeTable {
 public:
  // Adds `def`; false if its number is already defined.
  bool Add(const TypeDef& def) {
    if (Find(def.id) != nullptr) return false;
    defs_.push_back(def);
    if (defs_.size() > kLinearLimit) {
      if (defs_.size() * 2 > slots_.size()) {
        rebuildIndex();
      } else {
        insertSlot(static_cast<uint32_t>(defs_.size() - 1));
      }
    }
    return true;
  }

  TypeDef* Find(int64_t id) {
    return const_cast<TypeDef*>(static_cast<const TypeTable*>(this)->Find(id));
  }

  const TypeDef* Find(int64_t id) const {
    if (slots_.empty()) {
      for (const TypeDef& def : defs_) {
        if (def.id == id) return &def;
      }
      return nullptr;
    }
    for (size_t slot = slotOf(id);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == 0) return nullptr;
      const TypeDef& def = defs_[slots_[slot] - 1];
      if (def.id == id) return &def;
    }
  }

 private:
  static constexpr size_t kLinearLimit = 8;

  static uint64_t secret() {
    static const uint64_t key = [] {
      std::random_device device;
      return (uint64_t{device()} << 32) ^ device() ^ 0x9e3779b97f4a7c15ULL;
    }();
    return key;
  }

  size_t slotOf(int64_t id) const {
    uint64_t x = static_cast<uint64_t>(id) ^ secret();
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x & (slots_.size() - 1);
  }

  void insertSlot(uint32_t index) {
    size_t slot = slotOf(defs_[index].id);
    while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = index + 1;
  }

  void rebuildIndex() {
    slots_.assign(std::bit_ceil(defs_.size() * 4), 0);
    for (uint32_t i = 0; i < defs_.size(); ++i) insertSlot(i);
  }

  std::vector<TypeDef> defs_;
  std::vector<uint32_t> slots_;  // index into defs_ plus one; 0 is empty
};

// What the decoder does with one field of a value record.
enum class Target : uint8_t {
  kSkip,
  kTimestamp,
  kMinerAddress,
  kUUID,
  kHeight,
  kParentUUID,
  kTransactions,
  kOwnerID,
  kNonce,
  kData,
};

struct FieldAction {
  Target target = Target::kSkip;
  int64_t type = 0;         // the field's type number, for skipping
  RecordPlan element_plan;  // for kTransactions: the plan of each element
};

// Everything a stream's descriptions say, and the plan that reads its value
// into a Block. Read-only once built.
struct Schema {
  TypeTable types;
  std::vector<FieldDef> fields;
  std::vector<FieldAction> actions;
  RecordPlan block_plan;
};

// A cursor over the bytes of a stream or of one message.
struct Reader {
  const uint8_t* at;
  const uint8_t* end;

  size_t left() const { return static_cast<size_t>(end - at); }
  bool done() const { return at == end; }
};

// ---------------------------------------------------------------------------
// Decoding

// The primitive reads, shared by the description and the value readers. Each
// returns false after recording the failure.
class PrimitiveReader {
 public:
  const std::string& error() const { return error_; }

  [[gnu::cold, gnu::noinline]] bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  [[gnu::cold, gnu::noinline]] bool truncated() {
    return fail("binary block form: unexpected end of data");
  }

  bool readUint(Reader& in, uint64_t& value) {
    // Most numbers of a block (field steps, lengths, small values) take one byte.
    if (!in.done() && *in.at < 0x80) [[likely]] {
      value = *in.at++;
      return true;
    }
    return readLongUint(in, value);
  }

  bool readLongUint(Reader& in, uint64_t& value) {
    value = 0;
    if (in.done()) return truncated();
    const uint8_t first = *in.at++;
    if (first < 0x80) {
      value = first;
      return true;
    }
    const unsigned length = 256u - first;
    if (length > 8) return fail("binary block form: integer longer than 8 bytes");
    if (in.left() < length) return truncated();
    if (in.left() >= 8) {
      uint64_t word;
      std::memcpy(&word, in.at, 8);
      value = __builtin_bswap64(word) >> (64 - 8 * length);
      in.at += length;
      return true;
    }
    for (unsigned i = 0; i < length; ++i) value = (value << 8) | *in.at++;
    return true;
  }

  bool readInt(Reader& in, int64_t& value) {
    uint64_t bits;
    if (!readUint(in, bits)) return false;
    value = (bits & 1) ? ~static_cast<int64_t>(bits >> 1) : static_cast<int64_t>(bits >> 1);
    return true;
  }

  bool readText(Reader& in, std::string_view& text) {
    uint64_t length;
    if (!readUint(in, length)) return false;
    if (length > in.left()) return truncated();
    text = std::string_view(reinterpret_cast<const char*>(in.at), length);
    in.at += length;
    return true;
  }

  // A count of list elements, each of which takes at least one byte.
  bool readCount(Reader& in, uint64_t& count) {
    if (!readUint(in, count)) return false;
    if (count > in.left()) return truncated();
    return true;
  }

  bool readMessage(Reader& stream, Reader& message) {
    uint64_t length;
    if (!readUint(stream, length)) return false;
    if (length > stream.left()) return truncated();
    message = Reader{stream.at, stream.at + length};
    stream.at += length;
    return true;
  }

  // Steps to the next field of a record of `num_fields` fields; `field` starts
  // at -1. Sets `end` at the record's terminating 0.
  bool nextField(Reader& in, int64_t& field, uint64_t num_fields, bool& end) {
    uint64_t delta;
    if (!readUint(in, delta)) return false;
    end = delta == 0;
    if (end) return true;
    if (delta > num_fields - static_cast<uint64_t>(field + 1)) {
      return fail("binary block form: field number out of range");
    }
    field += static_cast<int64_t>(delta);
    return true;
  }

 private:
  std::string error_;
};

// Reads description messages into a Schema and plans the value.
class SchemaReader : public PrimitiveReader {
 public:
  explicit SchemaReader(Schema& schema) : schema_(schema) {}

  // Reads description messages from `stream` up to the first value message
  // and plans that value; `value` is then the rest of the value message.
  bool readUpToValue(Reader& stream, Reader& value) {
    for (;;) {
      int64_t id;
      if (!readMessage(stream, value) || !readInt(value, id)) return false;
      if (id >= 0) return planBlock(id);
      if (id == std::numeric_limits<int64_t>::min()) {
        return fail("binary block form: type number out of range");
      }
      if (!readDescription(-id, value)) return false;
    }
  }

  // Reads the description of type `id` from the rest of `message`.
  bool readDescription(int64_t id, Reader message) {
    if (id < kFirstStreamType) {
      return fail(fmt::format("binary block form: type number {} is reserved", id));
    }
    TypeDef def;
    def.id = id;
    int kinds = 0;
    int64_t field = -1;
    for (bool end = false;;) {
      if (!nextField(message, field, 7, end)) return false;
      if (end) break;
      if (++kinds > 1) return fail("binary block form: type description of more than one kind");
      switch (field) {
        case 1:
          def.kind = Kind::kList;
          if (!readListType(message, def)) return false;
          break;
        case 2:
          def.kind = Kind::kRecord;
          if (!readRecordType(message, def)) return false;
          break;
        default:  // fixed-length lists, maps, custom encodings
          return fail(fmt::format("binary block form: type {} is of an unsupported kind", id));
      }
    }
    if (kinds == 0) return fail("binary block form: empty type description");
    if (!message.done()) return fail("binary block form: extra data after a type description");
    if (!schema_.types.Add(def)) {
      return fail(fmt::format("binary block form: type {} defined twice", id));
    }
    return true;
  }

  // Plans the reading of a value of type `id` into a Block.
  bool planBlock(int64_t id) {
    const TypeDef* def = schema_.types.Find(id);
    if (def == nullptr) {
      return fail(fmt::format("binary block form: value of undefined type {}", id));
    }
    if (def->kind != Kind::kRecord) return fail("binary block form: the value is not a record");
    const RecordPlan plan = reservePlan(*def);
    bool any_matched = false;
    for (uint32_t i = 0; i < def->num_fields; ++i) {
      const FieldDef field = schema_.fields[def->first_field + i];
      FieldAction action{.target = blockTarget(field.name), .type = field.type, .element_plan = {}};
      any_matched |= action.target != Target::kSkip;
      if (!checkBlockField(field, action)) return false;
      schema_.actions[plan.first + i] = action;
    }
    if (def->num_fields > 0 && !any_matched) {
      return fail("binary block form: no field of the value matches a field of Block");
    }
    schema_.block_plan = plan;
    return true;
  }

 private:
  static Target blockTarget(std::string_view name) {
    if (name == "Timestamp") return Target::kTimestamp;
    if (name == "MinerAddress") return Target::kMinerAddress;
    if (name == "UUID") return Target::kUUID;
    if (name == "Height") return Target::kHeight;
    if (name == "ParentUUID") return Target::kParentUUID;
    if (name == "Transactions") return Target::kTransactions;
    return Target::kSkip;
  }

  static Target transactionTarget(std::string_view name) {
    if (name == "OwnerID") return Target::kOwnerID;
    if (name == "Nonce") return Target::kNonce;
    if (name == "Data") return Target::kData;
    return Target::kSkip;
  }

  bool incompatible(std::string_view name) {
    return fail(fmt::format("binary block form: field {} has an incompatible type", name));
  }

  bool checkBlockField(const FieldDef& field, FieldAction& action) {
    switch (action.target) {
      case Target::kTimestamp:
        return field.type == kFloat || incompatible(field.name);
      case Target::kMinerAddress:
        return field.type == kText || incompatible(field.name);
      case Target::kUUID:
      case Target::kHeight:
      case Target::kParentUUID:
        return field.type == kUint || incompatible(field.name);
      case Target::kTransactions:
        return planTransactions(field, action);
      default:
        return true;
    }
  }

  // The Transactions field must be a list of records; each record's fields
  // are matched to Transaction.
  bool planTransactions(const FieldDef& field, FieldAction& action) {
    const TypeDef* list = schema_.types.Find(field.type);
    if (list == nullptr || list->kind != Kind::kList) return incompatible(field.name);
    TypeDef* element = schema_.types.Find(list->element);
    if (element == nullptr || element->kind != Kind::kRecord) return incompatible(field.name);
    if (!element->has_transaction_plan) {
      const RecordPlan plan = reservePlan(*element);
      for (uint32_t i = 0; i < element->num_fields; ++i) {
        const FieldDef tx_field = schema_.fields[element->first_field + i];
        FieldAction tx_action{
            .target = transactionTarget(tx_field.name), .type = tx_field.type, .element_plan = {}};
        const bool compatible =
            tx_action.target == Target::kSkip ||
            tx_field.type == (tx_action.target == Target::kData ? kText : kUint);
        if (!compatible) return incompatible(tx_field.name);
        schema_.actions[plan.first + i] = tx_action;
      }
      element->has_transaction_plan = true;
      element->transaction_plan = plan;
    }
    action.element_plan = element->transaction_plan;
    return true;
  }

  RecordPlan reservePlan(const TypeDef& def) {
    RecordPlan plan{static_cast<uint32_t>(schema_.actions.size()), def.num_fields};
    schema_.actions.resize(schema_.actions.size() + def.num_fields);
    return plan;
  }

  // The common part of a description: a name and the type's own number,
  // neither of which decoding needs.
  bool readCommonType(Reader& in) {
    int64_t field = -1;
    for (bool end = false;;) {
      if (!nextField(in, field, 2, end)) return false;
      if (end) return true;
      std::string_view name;
      int64_t id;
      if (!(field == 0 ? readText(in, name) : readInt(in, id))) return false;
    }
  }

  bool readListType(Reader& in, TypeDef& def) {
    int64_t field = -1;
    for (bool end = false;;) {
      if (!nextField(in, field, 2, end)) return false;
      if (end) return true;
      if (!(field == 0 ? readCommonType(in) : readInt(in, def.element))) return false;
    }
  }

  bool readRecordType(Reader& in, TypeDef& def) {
    int64_t field = -1;
    for (bool end = false;;) {
      if (!nextField(in, field, 2, end)) return false;
      if (end) return true;
      if (!(field == 0 ? readCommonType(in) : readFieldList(in, def))) return false;
    }
  }

  bool readFieldList(Reader& in, TypeDef& def) {
    uint64_t count;
    if (!readCount(in, count)) return false;
    // Keeps every index into the fields and the plans within 32 bits.
    if (count > kMaxFields - schema_.fields.size()) {
      return fail("binary block form: too many record fields");
    }
    def.first_field = static_cast<uint32_t>(schema_.fields.size());
    def.num_fields = static_cast<uint32_t>(count);
    for (uint64_t i = 0; i < count; ++i) {
      FieldDef field_def;
      int64_t field = -1;
      for (bool end = false;;) {
        if (!nextField(in, field, 2, end)) return false;
        if (end) break;
        if (!(field == 0 ? readText(in, field_def.name) : readInt(in, field_def.type))) {
          return false;
        }
      }
      schema_.fields.push_back(field_def);
    }
    return true;
  }

  Schema& schema_;
};

// Reads a value record into a Block by a Schema's plan.
class ValueReader : public PrimitiveReader {
 public:
  explicit ValueReader(const Schema& schema) : schema_(schema) {}

  // Reads the rest of `message`, which must hold exactly one Block record.
  bool readBlock(Reader message, Block& block) {
    if (!readBlockRecord(message, block)) return false;
    if (!message.done()) return fail("binary block form: extra data after the value");
    return true;
  }

 private:
  bool readBlockRecord(Reader& in, Block& block) {
    const RecordPlan plan = schema_.block_plan;
    int64_t field = -1;
    for (bool end = false;;) {
      if (!nextField(in, field, plan.count, end)) return false;
      if (end) return true;
      const FieldAction& action = schema_.actions[plan.first + field];
      uint64_t value;
      switch (action.target) {
        case Target::kTimestamp:
          if (!readUint(in, value)) return false;
          block.Timestamp = std::bit_cast<double>(__builtin_bswap64(value));
          break;
        case Target::kMinerAddress:
          if (!readString(in, block.MinerAddress)) return false;
          break;
        case Target::kUUID:
          if (!readUint(in, block.UUID)) return false;
          break;
        case Target::kHeight:
          if (!readUint32(in, "Height", block.Height)) return false;
          break;
        case Target::kParentUUID:
          if (!readUint(in, block.ParentUUID)) return false;
          break;
        case Target::kTransactions:
          if (!readTransactions(in, action.element_plan, block)) return false;
          break;
        default:
          if (!skip(in, action.type, 1)) return false;
          break;
      }
    }
  }

  bool readTransactions(Reader& in, RecordPlan plan, Block& block) {
    uint64_t count;
    if (!readCount(in, count)) return false;
    // An empty list leaves the block as it was, like an absent one.
    block.Transactions.clear();
    if (count == 0) return true;
    block.HasTransactions = true;
    block.Transactions.reserve(count);
    // Locals, which the compiler keeps in registers: the bytes written into
    // the strings could otherwise alias the cursor and the plan.
    Reader at = in;
    const FieldAction* actions = schema_.actions.data() + plan.first;
    for (uint64_t i = 0; i < count; ++i) {
      if (!readTransaction(at, actions, plan.count, block.Transactions)) return false;
    }
    in = at;
    return true;
  }

  // Reads one record of the list and appends it to `txs` once it is whole.
  bool readTransaction(Reader& in, const FieldAction* actions, uint32_t num_fields,
                       TransactionList& txs) {
    uint32_t owner = 0;
    uint32_t nonce = 0;
    std::string_view data;
    int64_t field = -1;
    for (bool end = false;;) {
      if (!nextField(in, field, num_fields, end)) return false;
      if (end) break;
      const FieldAction& action = actions[field];
      bool ok;
      switch (action.target) {
        case Target::kOwnerID:
          ok = readUint32(in, "OwnerID", owner);
          break;
        case Target::kNonce:
          ok = readUint32(in, "Nonce", nonce);
          break;
        case Target::kData:
          ok = readText(in, data);
          break;
        default:
          ok = skip(in, action.type, 3);
          break;
      }
      if (!ok) return false;
    }
    txs.push_back(Transaction{owner, nonce, std::string(data)});
    return true;
  }

  // Into a std::string or the shared text of a miner address.
  template <class Text>
  bool readString(Reader& in, Text& out) {
    std::string_view text;
    if (!readText(in, text)) return false;
    out.assign(text);
    return true;
  }

  bool readUint32(Reader& in, std::string_view name, uint32_t& out) {
    uint64_t value;
    if (!readUint(in, value)) return false;
    if (value > std::numeric_limits<uint32_t>::max()) return tooLarge(name, value);
    out = static_cast<uint32_t>(value);
    return true;
  }

  [[gnu::cold, gnu::noinline]] bool tooLarge(std::string_view name, uint64_t value) {
    return fail(fmt::format("binary block form: {} {} does not fit 32 bits", name, value));
  }

  // Reads past a value of type `type` that Block does not have.
  bool skip(Reader& in, int64_t type, int depth) {
    if (depth > kMaxDepth) return fail("binary block form: values nested too deeply");
    uint64_t value;
    std::string_view text;
    switch (type) {
      case kBool:
      case kInt:
      case kUint:
      case kFloat:
        return readUint(in, value);
      case kComplex:
        return readUint(in, value) && readUint(in, value);
      case kByteList:
      case kText:
        return readText(in, text);
      default:
        break;
    }
    const TypeDef* def = type >= kFirstStreamType ? schema_.types.Find(type) : nullptr;
    if (def == nullptr) {
      return fail(fmt::format("binary block form: cannot read a value of type {}", type));
    }
    if (def->kind == Kind::kList) {
      uint64_t count;
      if (!readCount(in, count)) return false;
      for (uint64_t i = 0; i < count; ++i) {
        if (!skip(in, def->element, depth + 1)) return false;
      }
      return true;
    }
    int64_t field = -1;
    for (bool end = false;;) {
      if (!nextField(in, field, def->num_fields, end)) return false;
      if (end) return true;
      if (!skip(in, schema_.fields[def->first_field + field].type, depth + 1)) return false;
    }
  }

  const Schema& schema_;
};

// Our own descriptions followed by the value message of an empty block: the
// stream from which the plan of our own streams is built.
constexpr auto kOwnEmptyStream = [] {
  std::array<uint8_t, sizeof(kDescriptions) + 4> stream{};
  std::copy(std::begin(kDescriptions), std::end(kDescriptions), stream.begin());
  const uint8_t empty_value[] = {0x03, 0xff, 0x80, 0x00};
  std::copy(std::begin(empty_value), std::end(empty_value), stream.begin() + sizeof(kDescriptions));
  return stream;
}();

// The schema of our own descriptions, read once from their bytes. Never
// destroyed: a process that ends by exit() still runs other threads, and one of
// them may be decoding a block with it.
const Schema& ownSchema() {
  static const Schema* schema = [] {
    auto* built = new Schema;
    SchemaReader reader(*built);
    Reader stream{kOwnEmptyStream.data(), kOwnEmptyStream.data() + kOwnEmptyStream.size()};
    Reader value;
    [[maybe_unused]] const bool ok = reader.readUpToValue(stream, value);
    assert(ok);
    return built;
  }();
  return *schema;
}

// Decodes a stream that begins with our own descriptions without reading them
// again. False when the stream goes on with something other than a value of
// type 64, which the general path then reads.
bool decodeOwnStream(std::span<const uint8_t> bytes, Block& block, platform::Status& status) {
  if (bytes.size() <= sizeof(kDescriptions) ||
      std::memcmp(bytes.data(), kDescriptions, sizeof(kDescriptions)) != 0) {
    return false;
  }
  ValueReader reader(ownSchema());
  Reader stream{bytes.data() + sizeof(kDescriptions), bytes.data() + bytes.size()};
  Reader message;
  int64_t type;
  if (!reader.readMessage(stream, message) || !reader.readInt(message, type) ||
      type != kBlockType) {
    return false;
  }
  if (!reader.readBlock(message, block)) status = platform::Corruption(reader.error());
  return true;
}

}  // namespace

std::string ToGob(const Block& block) {
  const size_t record_size = 2 + blockRecordSize(block);  // type number 64, then the record
  const size_t size = sizeof(kDescriptions) + uintSize(record_size) + record_size;
  std::string out(size, '\0');
  char* at = out.data();
  std::memcpy(at, kDescriptions, sizeof(kDescriptions));
  at = putUint(at + sizeof(kDescriptions), record_size);
  *at++ = static_cast<char>(0xff);  // the signed integer 64
  *at++ = static_cast<char>(0x80);
  at = putBlockRecord(at, block);
  assert(at == out.data() + size);
  return out;
}

platform::Status FromGob(Block& block, std::span<const uint8_t> bytes) {
  platform::Status status;
  if (decodeOwnStream(bytes, block, status)) return status;
  Schema schema;
  SchemaReader schema_reader(schema);
  Reader stream{bytes.data(), bytes.data() + bytes.size()};
  Reader value;
  if (!schema_reader.readUpToValue(stream, value))
    return platform::Corruption(schema_reader.error());
  ValueReader value_reader(schema);
  if (!value_reader.readBlock(value, block)) return platform::Corruption(value_reader.error());
  return {};
}

}  // namespace blockchain
