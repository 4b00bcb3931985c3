// JSON in the forms the node's APIs use. JsonWriter writes compact JSON text:
// HTML-sensitive characters and the two line separators escaped, invalid UTF-8
// replaced, integers exact, floats in their shortest form. JsonDecoder reads
// JSON text straight into records with the APIs' rules: the first value of a
// text counts, object keys match field names exactly or else without regard to
// case, unknown keys are ignored, null leaves the target unchanged, and a value
// of the wrong type or out of the field's range fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// Appends `text` as a JSON string literal: ", \ and control characters escaped,
// <, >, & as \u003c, \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029, and
// every byte that is not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// The number of bytes that AppendJsonString appends for `text`, found without
// writing them: up to 6 per byte of `text`, plus the two quotes.
size_t JsonStringSize(std::string_view text);

// Appends the shortest decimal text that reads back as `value`: plain for
// magnitudes from 1e-6 up to below 1e21 (and for zero), otherwise in exponent
// form with a signed exponent without leading zeros ("1e+21", "1.5e-7").
// Infinities and NaN, which JSON cannot hold, are written as null.
void AppendJsonDouble(std::string& out, double value);

// Writes one compact JSON value into a string, placing the commas and colons.
// The caller keeps the nesting balanced. Not thread-safe; cheap to create.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member of the current object.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Uint(uint64_t value);
  void Int(int64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();

 private:
  void beforeValue();

  std::string& out_;
  bool need_comma_ = false;
};

// Reads JSON text value by value into records, in one pass and without
// recursion on the text's nesting: a record's fields are decoded as they come,
// and values that no field takes are skipped by a loop. Rules:
//  - Object members apply in their order, each to the target as it stands: of
//    two keys naming one field the later wins, and a later array decodes into
//    the elements an earlier one made.
//  - null leaves any target unchanged.
//  - A value of the wrong type or out of the field's range is a failure; the
//    rest of the text is still read, to report malformed text instead, but by
//    default no list takes another element after it (see AfterMismatch).
//    Malformed text stops decoding and is reported instead.
//  - Strings: invalid UTF-8 and escapes of lone UTF-16 surrogates become
//    U+FFFD. Numbers: integer fields take only integers in their range written
//    without fraction, exponent or minus sign; float fields take any number
//    whose value is finite as a double (tiny ones round to zero).
//  - A value that no target takes may nest arrays and objects kMaxDepth levels
//    deep; the records' own nesting is bounded by their types.
//  - The lists of one text together hold at most kListBytesPerTextByte times
//    the text's size, plus kListBytesAllowance, counted as the storage that
//    they reserve (sizeof of an element times the capacity); a text whose
//    lists need more fails as malformed. The records the node writes need
//    less than a byte of list per byte of text, where "[{},{},...]" needs 16,
//    so a text of n bytes never costs more than a small multiple of n,
//    whatever it holds.
// Not thread-safe; one per text. The text must outlive the decoder.
class JsonDecoder {
 public:
  static constexpr size_t kMaxDepth = 10000;
  static constexpr size_t kListBytesPerTextByte = 4;
  static constexpr size_t kListBytesAllowance = size_t{1} << 20;

  // What a list does after a value of the wrong type anywhere in the text.
  enum class AfterMismatch {
    // It takes no further element: what follows is only checked for its form.
    // For input whose decoded value is dropped on failure (request bodies,
    // answers), so that a body of mismatches is never built up.
    kStopDecoding,
    // It goes on decoding, each element as it comes: for a stored text whose
    // well-formed parts are kept even when one value does not fit.
    kKeepDecoding,
  };

  explicit JsonDecoder(std::string_view text,
                       AfterMismatch after_mismatch = AfterMismatch::kStopDecoding)
      : text_(text), after_mismatch_(after_mismatch) {}
  JsonDecoder(const JsonDecoder&) = delete;
  JsonDecoder& operator=(const JsonDecoder&) = delete;

  // The first failure met so far, a malformed text before any other; or success.
  Status status() const;
  bool failed() const { return malformed_ || mismatched_; }
  // Whether the text was found malformed; what was decoded before is then partial.
  bool malformed() const { return malformed_; }

  // The scalar targets: each reads the next value of the text.
  void Decode(uint32_t& out);
  void Decode(uint64_t& out);
  void Decode(double& out);
  void Decode(bool& out);
  void Decode(std::string& out);

  // An array into a list: the i-th element decodes into the list's i-th entry
  // when it has one, else into a fresh T; the list then ends where the array
  // ends. After a mismatch (kStopDecoding) the list ends after the element
  // that failed, and the remaining elements are only skipped.
  template <class List>
  requires requires(List& list) {
    list.emplace_back();
    list.erase(list.begin(), list.end());
    list.capacity();
  }
  void Decode(List& out) {
    if (!beginContainer('[', "list")) return;
    size_t count = 0;
    for (bool first = true; nextElement(first);) {
      if (mismatched_ && after_mismatch_ == AfterMismatch::kStopDecoding) {
        skipValue();
        continue;
      }
      if (count == out.size()) {
        // A full list doubles its storage (one element for an empty one).
        size_t growth = out.size() < out.capacity() ? 0 : std::max<size_t>(out.capacity(), 1);
        if (!holdListBytes(growth * sizeof(out[0]))) break;
        out.emplace_back();
      }
      Decode(out[count]);
      ++count;
    }
    if (!malformed_) out.erase(out.begin() + static_cast<ptrdiff_t>(count), out.end());
  }

  // A record: any T for which DecodeJson(JsonDecoder&, T&) exists.
  template <class T>
  requires requires(JsonDecoder& d, T& t) { DecodeJson(d, t); }
  void Decode(T& out) { DecodeJson(*this, out); }

  // Reads an object into a record whose fields are named `names`: for each
  // member in order, the field whose name equals the key, or else equals it
  // without regard to case, is read with decode_field(index), which must decode
  // exactly one value. Members that match no field are skipped.
  template <class DecodeField>
  void DecodeObject(std::string_view type_name, std::span<const std::string_view> names,
                    DecodeField&& decode_field) {
    if (!beginContainer('{', type_name)) return;
    for (bool first = true; nextMember(first);) {
      int field = MatchField(key_, names);
      if (field < 0) {
        skipValue();
        continue;
      }
      FieldScope scope(*this, type_name, names[static_cast<size_t>(field)]);
      decode_field(field);
    }
  }

  // Whether the next value is an array, without reading it.
  bool NextIsArray();

  // Fails unless only blanks follow the values read so far.
  void ExpectEnd();

  // The index of the field that `key` names: the exact match first, else the
  // first name equal to it without regard to case; -1 when none.
  static int MatchField(std::string_view key, std::span<const std::string_view> names);

 private:
  // Names the field being decoded, for the failure text.
  class FieldScope {
   public:
    FieldScope(JsonDecoder& decoder, std::string_view type_name, std::string_view field)
        : decoder_(decoder), saved_type_(decoder.type_), saved_field_(decoder.field_) {
      decoder.type_ = type_name;
      decoder.field_ = field;
    }
    ~FieldScope() {
      decoder_.type_ = saved_type_;
      decoder_.field_ = saved_field_;
    }

   private:
    JsonDecoder& decoder_;
    std::string_view saved_type_, saved_field_;
  };

  // Skips blanks; the byte at the cursor, or 0 at the end of the text.
  char peek() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Starts reading the next value for a target of `type_name` that takes a
  // value opening with `open`: true when it is one (then consumed), false after
  // a null, a mismatch (recorded and skipped) or malformed text.
  bool beginContainer(char open, std::string_view type_name);
  // The same for a scalar target of kind `kind` ('0' number, '"' string, 't'
  // bool), leaving the value at the cursor.
  bool beginScalar(char kind, std::string_view type_name);
  // Skips the value opening with `first` that the target does not take: null,
  // which leaves it unchanged, or a value of another kind, a recorded mismatch.
  void skipUnwanted(char first, std::string_view type_name);
  // Moves to the next element of an array or member of an object (its key into
  // key_); false at the closing bracket or on malformed text.
  bool nextElement(bool& first);
  bool nextMember(bool& first);
  bool readMemberKey();
  // Reads a whole value, whatever it holds, checking only its form.
  void skipValue();
  void skipLiteral(std::string_view word);
  // Reads the number at the cursor and returns its text.
  std::string_view readNumber();
  // Reads the string at the cursor: its content with escapes resolved and,
  // when `repair` is set, invalid UTF-8 replaced; points into the text or into
  // scratch_.
  std::string_view readString(bool repair);
  bool readEscape();
  void mismatch(std::string_view value_text, std::string_view type_name);
  // Counts `bytes` more of list storage; false, failing the text as malformed,
  // when the lists would pass their bound.
  bool holdListBytes(size_t bytes);
  void fail(std::string message);
  // Fails on the byte at the cursor, met in `context`.
  void failAt(std::string_view context);

  std::string_view text_;
  const AfterMismatch after_mismatch_;
  size_t list_bytes_ = 0;  // storage reserved by the lists decoded so far
  size_t pos_ = 0;
  bool malformed_ = false;
  bool mismatched_ = false;
  std::string error_;
  std::string_view type_;
  std::string_view field_;
  std::string_view key_;
  std::string scratch_;  // string contents that differ from their text
  std::string open_;     // the brackets open inside a value being skipped
};

// Decodes the first JSON value of `text` into `out` with the rules above; what
// follows the value is ignored. Fails on an empty text, malformed JSON and any
// value that does not fit `out`.
template <class T>
Status DecodeFirstJson(std::string_view text, T& out) {
  JsonDecoder decoder(text);
  decoder.Decode(out);
  return decoder.status();
}

}  // namespace platform
