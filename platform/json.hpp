// JSON in the forms the node's APIs use. JsonWriter writes compact JSON text:
// HTML-sensitive characters and the two line separators escaped, invalid UTF-8
// replaced, integers exact, floats in their shortest form. The decoding layer
// maps a parsed value onto records with the APIs' rules: the first value of a
// text counts, object keys match field names exactly or else without regard to
// case, unknown keys are ignored, null leaves the target unchanged, and a value
// of the wrong type or out of the field's range fails.
#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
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

// Replaces every byte of `text` that is not part of valid UTF-8 with U+FFFD, as
// decoded strings are stored.
std::string ValidUtf8(std::string_view text);

// Parses the first JSON value of `text`; whatever follows it is ignored. An
// empty text and malformed JSON fail. The value's memory comes from `storage`.
Result<boost::json::value> ParseFirstJson(std::string_view text, boost::json::storage_ptr storage);

// Parses `text` as exactly one JSON value, with nothing but blanks around it.
Result<boost::json::value> ParseWholeJson(std::string_view text, boost::json::storage_ptr storage);

// Maps parsed JSON values onto records. Like a lenient unmarshaller it goes on
// after a value of the wrong type (leaving that target unchanged) and reports
// the first such failure at the end. Not thread-safe; one per decoding.
class JsonDecoder {
 public:
  // The first failure met so far, or success.
  Status status() const;
  bool failed() const { return failed_; }

  // Records a failure of decoding into a target of `type_name`.
  void FailType(const boost::json::value& value, std::string_view type_name);

  // The scalar targets. null leaves the target unchanged; strings keep their
  // text with invalid UTF-8 replaced by U+FFFD.
  void Decode(const boost::json::value& value, uint32_t& out);
  void Decode(const boost::json::value& value, uint64_t& out);
  void Decode(const boost::json::value& value, double& out);
  void Decode(const boost::json::value& value, bool& out);
  void Decode(const boost::json::value& value, std::string& out);

  // An array into a list: each element is decoded into a fresh T appended to
  // `out`, which is emptied first. null leaves `out` unchanged.
  template <class T>
  void Decode(const boost::json::value& value, std::vector<T>& out) {
    if (value.is_null()) return;
    const auto* array = value.if_array();
    if (array == nullptr) return FailType(value, "list");
    out.clear();
    out.reserve(array->size());
    for (const auto& element : *array) {
      out.emplace_back();
      Decode(element, out.back());
    }
  }

  // A record: any T for which DecodeJson(JsonDecoder&, const value&, T&) exists.
  template <class T>
  requires requires(JsonDecoder& d, const boost::json::value& v, T& t) { DecodeJson(d, v, t); }
  void Decode(const boost::json::value& value, T& out) { DecodeJson(*this, value, out); }

  // Decodes an object into a record whose fields are named `names`: for each
  // member in order, the field whose name equals the key, or else equals it
  // without regard to case, is decoded with decode_field(index, member value).
  // Members that match no field are ignored; null leaves the record unchanged.
  template <class DecodeField>
  void DecodeObject(const boost::json::value& value, std::string_view type_name,
                    std::span<const std::string_view> names, DecodeField&& decode_field) {
    if (value.is_null()) return;
    const auto* object = value.if_object();
    if (object == nullptr) return FailType(value, type_name);
    for (const auto& member : *object) {
      int field = MatchField(member.key(), names);
      if (field < 0) continue;
      FieldScope scope(*this, type_name, names[static_cast<size_t>(field)]);
      decode_field(field, member.value());
    }
  }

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

  bool failed_ = false;
  std::string error_;
  std::string_view type_;
  std::string_view field_;
};

// Decodes the first JSON value of `text` into `out` with the rules above; what
// follows the value is ignored. Fails on an empty text, malformed JSON and any
// value that does not fit `out`.
template <class T>
Status DecodeFirstJson(std::string_view text, T& out) {
  unsigned char buffer[4096];
  boost::json::monotonic_resource resource(buffer, sizeof buffer);
  auto value = ParseFirstJson(text, &resource);
  if (!value.ok()) return value.error();
  JsonDecoder decoder;
  decoder.Decode(*value, out);
  return decoder.status();
}

}  // namespace platform
