// Text for the operator's terminal: tables with aligned columns, node-supplied
// strings made harmless to print, and block times. Plain functions and values;
// nothing shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// `text` with every control character (C0, DEL and C1) written as \xNN, so that
// a string from the network cannot move the cursor or recolour the terminal.
std::string Printable(std::string_view text);

// The number of terminal columns `text` takes: one per UTF-8 code point.
size_t DisplayWidth(std::string_view text);

// `text` cut to at most `width` columns, whole code points only.
std::string FitWidth(std::string_view text, size_t width);

// Rows of cells under a header line, each column as wide as its widest cell,
// columns two blanks apart, no trailing blanks. Cells are printed as given.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void AddRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  bool empty() const { return rows_.empty(); }
  // The header and the rows, one line each, without line feeds.
  std::vector<std::string> Lines() const;
  // The same lines, each ending in a line feed.
  std::string Render() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// Seconds since the Unix epoch as local time, "2026-12-16 04:29:40.123".
std::string FormatTimestamp(double seconds);

// How long ago `then` was at `now` (both seconds since the epoch): "42 s ago",
// "3 min 5 s ago", "2 h 10 min ago"; "0 s ago" when `then` is not before `now`
// (the clocks of two machines differ).
std::string FormatAge(uint64_t then, uint64_t now);

}  // namespace cli
