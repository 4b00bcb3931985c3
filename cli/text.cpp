/*
 * Turns values into text that lines up on a terminal. Widths are counted in code points rather
 * than bytes, and a table measures its cells with the same function that later pads them. A table
 * is laid out in two passes, measuring and then writing, and rendering only adds the line feeds.
 * No function keeps state between calls.
 */
#include "cli/text.hpp"

#include <fmt/core.h>
#include <time.h>

#include <algorithm>
#include <cmath>

namespace cli {

namespace {

// In UTF-8 the bytes after the first of a sequence have the top bits 10 (0x80 to 0xBF): of "é" (C3
// A9) only A9 matches.
bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned first: where plain char is signed, bytes from 0x80 up would be negative and pass as
    // below 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control (U+0080..U+009F); some terminals act on them.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

size_t DisplayWidth(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !isContinuationByte(static_cast<unsigned char>(c));
  }));
}

std::string FitWidth(std::string_view text, size_t width) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isContinuationByte(static_cast<unsigned char>(text[i]))) continue;
    // Byte i starts the first code point that does not fit, so none is split: "aéb" at width 2 is
    // cut at byte 3.
    if (columns++ == width) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::vector<std::string> Table::Lines() const {
  std::vector<size_t> widths(header_.size(), 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    // Cells beyond the header's columns are neither measured nor printed; a shorter row is
    // accepted.
    for (size_t i = 0; i < cells.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], DisplayWidth(cells[i]));
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);

  std::vector<std::string> lines;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      if (i > 0) text.append(2, ' ');
      text += cells[i];
      if (i + 1 < cells.size()) text.append(widths[i] - DisplayWidth(cells[i]), ' ');
    }
    while (text.ends_with(' ')) text.pop_back();
    lines.push_back(std::move(text));
  };
  line(header_);
  for (const auto& row : rows_) line(row);
  return lines;
}

std::string Table::Render() const {
  std::string out;
  for (const auto& line : Lines()) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string FormatTimestamp(double seconds) {
  double whole = std::floor(seconds);
  auto time = static_cast<time_t>(whole);
  // A fraction of 0.9996 rounds to 1000, which would need a fourth digit; it is held at 999.
  int millis = std::min(999, static_cast<int>(std::lround((seconds - whole) * 1000)));
  struct tm local {};
  localtime_r(&time, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis);
}

std::string FormatAge(uint64_t then, uint64_t now) {
  // The subtraction is unsigned, so a `then` ahead of `now` would wrap to a huge age.
  uint64_t age = now > then ? now - then : 0;
  if (age < 60) return fmt::format("{} s ago", age);
  if (age < 3600) return fmt::format("{} min {} s ago", age / 60, age % 60);
  return fmt::format("{} h {} min ago", age / 3600, age % 3600 / 60);
}

}  // namespace cli
