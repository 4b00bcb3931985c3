#include "platform/json.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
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

// Walks `text` as the body of a JSON string literal, handing `emit` its pieces
// in order: runs of bytes that stand for themselves, and the escapes that
// replace the others. The one walk behind AppendJsonString and JsonStringSize,
// so that the size told is the size written.
template <class Emit>
void walkJsonString(std::string_view text, Emit emit) {
  const auto& escapes = asciiEscapes();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t run = 0;  // start of the bytes not yet handed on
  auto replace = [&](size_t i, size_t len, std::string_view with) {
    emit(text.substr(run, i - run));
    emit(with);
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
  emit(text.substr(run));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  auto append = [&out](std::string_view piece) { out.append(piece); };
  out.push_back('"');
  walkJsonString(text, append);
  out.push_back('"');
}

size_t JsonStringSize(std::string_view text) {
  size_t size = 2;  // the quotes
  auto count = [&size](std::string_view piece) { size += piece.size(); };
  walkJsonString(text, count);
  return size;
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

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that stand for themselves inside a string literal: printable ASCII but
// the quote and the backslash. Most bytes of a body are such.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The value of the four hex digits at `at`, or -1.
int hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int digit = hexDigit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void appendUtf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// A number's text as an unsigned integer: only digits, within the type's range.
template <class U>
bool parseUnsigned(std::string_view text, U& out) {
  constexpr U kMax = std::numeric_limits<U>::max();
  U value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;  // a minus sign, a fraction or an exponent
    auto digit = static_cast<U>(c - '0');
    if (value > (kMax - digit) / 10) return false;
    value = static_cast<U>(value * 10 + digit);
  }
  out = value;
  return true;
}

// For a number's text whose digits are not all zero, r such that its magnitude
// lies in [10^(r-1), 10^r); exponents of any length saturate.
int64_t decimalOrder(std::string_view text) {
  size_t i = text.front() == '-' ? 1 : 0;
  int64_t digits = 0;  // digits read
  int64_t point = 0;   // digits before the decimal point
  int64_t leading = -1;
  for (bool fraction = false; i < text.size(); ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    if (!isDigit(text[i])) break;
    if (text[i] != '0' && leading < 0) leading = digits;
    ++digits;
    if (!fraction) ++point;
  }
  constexpr int64_t kSaturated = 1'000'000'000'000'000;
  int64_t exponent = 0;
  bool negative = false;
  if (i < text.size()) {  // at the 'e'
    ++i;
    negative = text[i] == '-';
    if (!isDigit(text[i])) ++i;
    for (; i < text.size(); ++i)
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), kSaturated);
  }
  return point - leading + (negative ? -exponent : exponent);
}

// A number's text as a double, correctly rounded. Magnitudes below the
// smallest double become a zero of the number's sign; false for magnitudes
// beyond the largest.
bool parseDouble(std::string_view text, double& out) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{}) {
    out = value;
    return true;
  }
  // Out of range one way or the other; only the size of the number tells which.
  if (decimalOrder(text) > 0) return false;
  out = text.front() == '-' ? -0.0 : 0.0;
  return true;
}

}  // namespace

Status JsonDecoder::status() const {
  if (failed()) return InvalidArgument(error_);
  return {};
}

void JsonDecoder::fail(std::string message) {
  if (malformed_) return;
  malformed_ = true;
  error_ = std::move(message);  // a malformed text outranks an earlier mismatch
}

void JsonDecoder::failAt(std::string_view context) {
  if (pos_ >= text_.size()) return fail("json: unexpected end of JSON input");
  auto c = static_cast<unsigned char>(text_[pos_]);
  std::string shown = c >= 0x20 && c < 0x7F ? fmt::format("'{}'", static_cast<char>(c))
                                            : fmt::format("byte 0x{:02x}", c);
  fail(fmt::format("json: invalid character {} {} at offset {}", shown, context, pos_));
}

void JsonDecoder::mismatch(std::string_view value_text, std::string_view type_name) {
  if (failed()) return;
  mismatched_ = true;
  if (field_.empty()) {
    error_ = fmt::format("json: cannot unmarshal {} into value of type {}", value_text, type_name);
  } else {
    error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", value_text, type_,
                         field_, type_name);
  }
}

bool JsonDecoder::holdListBytes(size_t bytes) {
  const size_t bound = kListBytesPerTextByte * text_.size() + kListBytesAllowance;
  if (bytes <= bound && list_bytes_ <= bound - bytes) {
    list_bytes_ += bytes;
    return true;
  }
  fail(fmt::format("json: the lists of a text of {} bytes would take more than {} bytes",
                   text_.size(), bound));
  return false;
}

void JsonDecoder::skipUnwanted(char first, std::string_view type_name) {
  switch (first) {
    case 'n':
      return skipLiteral("null");
    case '{':
      mismatch("object", type_name);
      break;
    case '[':
      mismatch("array", type_name);
      break;
    case '"':
      mismatch("string", type_name);
      break;
    case 't':
    case 'f':
      mismatch("bool", type_name);
      break;
    default:
      if (first == '-' || isDigit(first)) {
        std::string_view number = readNumber();
        if (!malformed_) mismatch(fmt::format("number {}", number), type_name);
        return;
      }
  }
  skipValue();
}

bool JsonDecoder::beginContainer(char open, std::string_view type_name) {
  if (malformed_) return false;
  char c = peek();
  if (c == open) {
    ++pos_;
    return true;
  }
  skipUnwanted(c, type_name);
  return false;
}

bool JsonDecoder::beginScalar(char kind, std::string_view type_name) {
  if (malformed_) return false;
  char c = peek();
  char found = c == 'f' ? 't' : c == '-' || isDigit(c) ? '0' : c;
  if (found == kind) return true;
  skipUnwanted(c, type_name);
  return false;
}

bool JsonDecoder::nextElement(bool& first) {
  if (malformed_) return false;
  char c = peek();
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (c == ',') {
    ++pos_;
    return true;
  }
  failAt("after array element");
  return false;
}

bool JsonDecoder::nextMember(bool& first) {
  if (malformed_) return false;
  char c = peek();
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c != ',') {
      failAt("after object key:value pair");
      return false;
    }
    ++pos_;
  }
  first = false;
  return readMemberKey();
}

bool JsonDecoder::readMemberKey() {
  if (peek() != '"') {
    failAt("looking for beginning of object key string");
    return false;
  }
  key_ = readString(false);
  if (malformed_) return false;
  if (peek() != ':') {
    failAt("after object key");
    return false;
  }
  ++pos_;
  return true;
}

void JsonDecoder::skipLiteral(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size() || text_[pos_] != c) return failAt(fmt::format("in literal {}", word));
    ++pos_;
  }
}

std::string_view JsonDecoder::readNumber() {
  size_t start = pos_;
  auto digit = [&] { return pos_ < text_.size() && isDigit(text_[pos_]); };
  auto digits = [&] {
    if (!digit()) {
      failAt("in numeric literal");
      return false;
    }
    while (digit()) ++pos_;
    return true;
  };
  if (text_[pos_] == '-') ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return {};
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return {};
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return {};
  }
  return text_.substr(start, pos_ - start);
}

bool JsonDecoder::readEscape() {
  ++pos_;  // the backslash
  char c = pos_ < text_.size() ? text_[pos_] : '\0';
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      failAt("in string escape code");
      return false;
  }
  ++pos_;
  if (c != 'u') {
    scratch_.push_back(plain);
    return true;
  }
  int unit = hex4(text_, pos_);
  if (unit < 0) {
    while (pos_ < text_.size() && hexDigit(text_[pos_]) >= 0) ++pos_;  // to the offending byte
    failAt("in \\u hexadecimal character escape");
    return false;
  }
  pos_ += 4;
  auto code_point = static_cast<uint32_t>(unit);
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    // Only a high surrogate directly followed by an escaped low one is a
    // character; any other surrogate is invalid text.
    int low = text_.substr(pos_, 2) == "\\u" ? hex4(text_, pos_ + 2) : -1;
    if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
      pos_ += 6;
    } else {
      code_point = 0xFFFD;
    }
  }
  appendUtf8(scratch_, code_point);
  return true;
}

std::string_view JsonDecoder::readString(bool repair) {
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  size_t n = text_.size();
  size_t run = ++pos_;  // the first byte not yet copied into scratch_
  bool copied = false;
  for (;;) {
    while (pos_ < n && kPlainStringByte[p[pos_]]) ++pos_;
    if (pos_ >= n) {
      failAt("in string literal");
      return {};
    }
    unsigned char c = p[pos_];
    if (c == '"') break;
    if (c == '\\') {
      if (!copied) scratch_.clear();
      scratch_.append(text_, run, pos_ - run);
      copied = true;
      if (!readEscape()) return {};
      run = pos_;
    } else if (c < 0x20) {
      failAt("in string literal");
      return {};
    } else if (!repair) {
      ++pos_;
    } else if (size_t len = utf8SequenceLength(p + pos_, n - pos_); len > 0) {
      pos_ += len;
    } else {
      if (!copied) scratch_.clear();
      scratch_.append(text_, run, pos_ - run).append("\xEF\xBF\xBD");
      copied = true;
      run = ++pos_;
    }
  }
  std::string_view content = text_.substr(run, pos_ - run);
  ++pos_;
  if (!copied) return content;
  scratch_.append(content);
  return scratch_;
}

void JsonDecoder::skipValue() {
  open_.clear();
  while (!malformed_) {
    char c = peek();
    switch (c) {
      case '{':
      case '[':
        if (open_.size() == kMaxDepth) {
          return fail(
              fmt::format("json: nesting deeper than {} levels at offset {}", kMaxDepth, pos_));
        }
        ++pos_;
        open_.push_back(c);
        if (peek() != (c == '{' ? '}' : ']')) {
          if (c == '{' && !readMemberKey()) return;
          continue;  // to the first element or member value
        }
        break;  // an empty one, closed below
      case '"':
        readString(false);
        break;
      case 't':
        skipLiteral("true");
        break;
      case 'f':
        skipLiteral("false");
        break;
      case 'n':
        skipLiteral("null");
        break;
      default:
        if (c != '-' && !isDigit(c)) return failAt("looking for beginning of value");
        readNumber();
    }
    // After a value: close what ends here, then go on to the next element or
    // member, or stop at the end of the skipped value.
    for (;;) {
      if (malformed_ || open_.empty()) return;
      bool object = open_.back() == '{';
      c = peek();
      if (c == (object ? '}' : ']')) {
        ++pos_;
        open_.pop_back();
        continue;
      }
      if (c != ',') return failAt(object ? "after object key:value pair" : "after array element");
      ++pos_;
      if (object && !readMemberKey()) return;
      break;
    }
  }
}

bool JsonDecoder::NextIsArray() { return !malformed_ && peek() == '['; }

void JsonDecoder::ExpectEnd() {
  if (malformed_) return;
  peek();
  if (pos_ < text_.size()) failAt("after top-level value");
}

void JsonDecoder::Decode(uint32_t& out) {
  if (!beginScalar('0', "uint32")) return;
  std::string_view number = readNumber();
  if (!malformed_ && !parseUnsigned(number, out))
    mismatch(fmt::format("number {}", number), "uint32");
}

void JsonDecoder::Decode(uint64_t& out) {
  if (!beginScalar('0', "uint64")) return;
  std::string_view number = readNumber();
  if (!malformed_ && !parseUnsigned(number, out))
    mismatch(fmt::format("number {}", number), "uint64");
}

void JsonDecoder::Decode(double& out) {
  if (!beginScalar('0', "float64")) return;
  std::string_view number = readNumber();
  if (!malformed_ && !parseDouble(number, out))
    mismatch(fmt::format("number {}", number), "float64");
}

void JsonDecoder::Decode(bool& out) {
  if (!beginScalar('t', "bool")) return;
  bool value = text_[pos_] == 't';
  skipLiteral(value ? "true" : "false");
  if (!malformed_) out = value;
}

void JsonDecoder::Decode(std::string& out) {
  if (!beginScalar('"', "string")) return;
  std::string_view text = readString(true);
  if (!malformed_) out.assign(text);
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
