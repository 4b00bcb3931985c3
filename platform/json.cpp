#include "platform/json.hpp"

#include <fmt/core.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>

namespace platform {

namespace {

// The length of the valid UTF-8 sequence at the start of `p` (left > 0 bytes),
// or 0 when it is not one: overlong forms, surrogates and code points above
// U+10FFFF are invalid, and an invalid sequence counts one byte at a time.
size_t utf8SequenceLength(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The escape of each ASCII byte inside a string literal, empty when the byte
// stands for itself.
const std::array<std::string, 128>& asciiEscapes() {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> t;
    for (int c = 0; c < 0x20; ++c) t[c] = fmt::format("\\u{:04x}", c);
    t['\b'] = "\\b";
    t['\f'] = "\\f";
    t['\n'] = "\\n";
    t['\r'] = "\\r";
    t['\t'] = "\\t";
    t['"'] = "\\\"";
    t['\\'] = "\\\\";
    t['<'] = "\\u003c";
    t['>'] = "\\u003e";
    t['&'] = "\\u0026";
    return t;
  }();
  return table;
}

std::string kindText(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    default:
      return "number " + boost::json::serialize(value);
  }
}

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  // Strings may carry any bytes; ValidUtf8 replaces the invalid ones on decoding.
  options.allow_invalid_utf8 = true;
  return options;
}

// Builds a value as Boost.JSON's own parser does, except that numbers with a
// fraction or an exponent are converted again with std::from_chars, which
// rounds correctly: the library's own conversion can be off by a unit in the
// last place at large and small magnitudes, and a float must read back exactly
// as it was written.
class PreciseHandler {
 public:
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  explicit PreciseHandler(boost::json::storage_ptr temporary) : stack(std::move(temporary)) {}

  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(size_t n, error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(size_t n, error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(string_view s, size_t, error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(string_view s, size_t, error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, string_view, error_code&) {
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    number_.append(s.data(), s.size());
    double precise = 0;
    auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), precise);
    // Out of range keeps the library's infinity or zero.
    if (ec == std::errc{}) d = precise;
    number_.clear();
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  boost::json::value_stack stack;

 private:
  std::string number_;  // the parts of a number met so far
};

using PreciseParser = boost::json::basic_parser<PreciseHandler>;

Error syntaxError(const boost::system::error_code& ec) {
  return Error{fmt::format("json: {}", ec.message())};
}

// ASCII letters compare without case; "ſ" (U+017F) and the Kelvin sign
// (U+212A) fold to "s" and "k" as well, the only non-ASCII runes that fold to
// ASCII letters. `name` is ASCII.
bool equalFold(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (char n : name) {
    if (k >= key.size()) return false;
    char lower_n = (n >= 'A' && n <= 'Z') ? static_cast<char>(n + 32) : n;
    unsigned char c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      char lower_c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      if (lower_c != lower_n) return false;
      ++k;
    } else if (key.substr(k, 2) == "\xC5\xBF" && lower_n == 's') {
      k += 2;
    } else if (key.substr(k, 3) == "\xE2\x84\xAA" && lower_n == 'k') {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  const auto& escapes = asciiEscapes();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t run = 0;  // start of the bytes not yet copied
  out.push_back('"');
  auto replace = [&](size_t i, size_t len, std::string_view with) {
    out.append(text.substr(run, i - run));
    out.append(with);
    run = i + len;
  };
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (!escapes[c].empty()) replace(i, 1, escapes[c]);
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      replace(i, 1, "\\ufffd");
      ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
      replace(i, 3, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      i += len;
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back as `value`, as "d.ddde±XX".
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  size_t e = text.find('e');
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // The exponent keeps its sign but loses leading zeros: "e-07" becomes "e-7".
    size_t digits = e + 2;
    while (digits + 1 < text.size() && text[digits] == '0') ++digits;
    out.append(text.substr(0, e + 2));
    out.append(text.substr(digits));
    return;
  }
  // Plain notation from the same digits, padded with zeros rather than showing
  // the float's exact binary expansion ("999999999999999900000").
  if (std::signbit(value)) out.push_back('-');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  int point = exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  if (magnitude == 0) {
    out.push_back('0');
  } else if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    out.append(digits).append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point))
        .append(".")
        .append(digits, static_cast<size_t>(point));
  }
}

void JsonWriter::beforeValue() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::String(std::string_view text) {
  beforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Uint(uint64_t value) {
  beforeValue();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void JsonWriter::Int(int64_t value) {
  beforeValue();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void JsonWriter::Double(double value) {
  beforeValue();
  AppendJsonDouble(out_, value);
}

void JsonWriter::Bool(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out_.append("null");
}

std::string ValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Most texts are valid: copy them whole.
  size_t valid = 0;
  while (valid < text.size()) {
    size_t len = utf8SequenceLength(p + valid, text.size() - valid);
    if (len == 0) break;
    valid += len;
  }
  if (valid == text.size()) return std::string(text);
  std::string out(text.substr(0, valid));
  out.reserve(text.size() + 2);
  for (size_t i = valid; i < text.size();) {
    size_t len = utf8SequenceLength(p + i, text.size() - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

Result<boost::json::value> ParseFirstJson(std::string_view text, boost::json::storage_ptr storage) {
  PreciseParser parser(parseOptions(), boost::json::storage_ptr{});
  parser.handler().stack.reset(std::move(storage));
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value; a number at the
  // very end of the text is complete only once the end of input is given.
  parser.write_some(true, text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  if (ec) return syntaxError(ec);
  return parser.handler().stack.release();
}

Result<boost::json::value> ParseWholeJson(std::string_view text, boost::json::storage_ptr storage) {
  PreciseParser parser(parseOptions(), boost::json::storage_ptr{});
  parser.handler().stack.reset(std::move(storage));
  boost::system::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) return syntaxError(ec);
  return parser.handler().stack.release();
}

Status JsonDecoder::status() const {
  if (failed_) return Error{error_};
  return {};
}

void JsonDecoder::FailType(const boost::json::value& value, std::string_view type_name) {
  if (failed_) return;
  failed_ = true;
  if (field_.empty()) {
    error_ =
        fmt::format("json: cannot unmarshal {} into value of type {}", kindText(value), type_name);
  } else {
    error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", kindText(value),
                         type_, field_, type_name);
  }
}

void JsonDecoder::Decode(const boost::json::value& value, uint32_t& out) {
  if (value.is_null()) return;
  constexpr auto kMax = std::numeric_limits<uint32_t>::max();
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0 && *i <= int64_t{kMax}) {
    out = static_cast<uint32_t>(*i);
  } else if (const auto* u = value.if_uint64(); u != nullptr && *u <= kMax) {
    out = static_cast<uint32_t>(*u);
  } else {
    FailType(value, "uint32");
  }
}

void JsonDecoder::Decode(const boost::json::value& value, uint64_t& out) {
  if (value.is_null()) return;
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) {
    out = static_cast<uint64_t>(*i);
  } else if (const auto* u = value.if_uint64()) {
    out = *u;
  } else {
    FailType(value, "uint64");
  }
}

void JsonDecoder::Decode(const boost::json::value& value, double& out) {
  if (value.is_null()) return;
  // A number too large for a double parses as an infinity; it does not fit.
  if (!value.is_number() || !std::isfinite(value.to_number<double>())) {
    return FailType(value, "float64");
  }
  out = value.to_number<double>();
}

void JsonDecoder::Decode(const boost::json::value& value, bool& out) {
  if (value.is_null()) return;
  if (!value.is_bool()) return FailType(value, "bool");
  out = value.get_bool();
}

void JsonDecoder::Decode(const boost::json::value& value, std::string& out) {
  if (value.is_null()) return;
  const auto* text = value.if_string();
  if (text == nullptr) return FailType(value, "string");
  out = ValidUtf8(std::string_view(text->data(), text->size()));
}

int JsonDecoder::MatchField(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (equalFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace platform
