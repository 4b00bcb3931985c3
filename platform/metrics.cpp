/*
 * Counts observations into buckets without locks and prints metrics as Prometheus text. Observe
 * touches one bucket and the sum; the running totals that the text form wants are added up only on
 * reading, in Cumulative. MetricsText appends to the caller's string, so a family's header must be
 * written before its samples.
 */
#include "platform/metrics.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cassert>
#include <cmath>

namespace platform {

const std::array<double, 11> kLatencyBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                               0.01,   0.05,    0.1,    1,     10};
const std::array<double, 10> kDurationBounds = {0.01, 0.05, 0.1, 0.5, 1, 2.5, 5, 10, 30, 120};
const std::array<double, 10> kDepthBounds = {0, 1, 2, 3, 5, 10, 100, 1000, 10000, 1000000};

Histogram::Histogram(std::span<const double> bounds) : bounds_(bounds) {
  // buckets_ has one slot more than kMaxBounds, for values above the last bound; a longer list
  // would index past it.
  assert(bounds.size() <= kMaxBounds);
  assert(std::is_sorted(bounds.begin(), bounds.end()));
}

void Histogram::Observe(double value) {
  // Finds the first bound not below the value, so bounds are inclusive. With kDepthBounds, 3 goes
  // to index 3 (bound 3), 4 to index 4 (bound 5), and 2000000 to index 10, past the last bound.
  size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum is a separate add, so a reader may see an observation counted but not yet summed.
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Buckets hold separate counts, so with 2, 1 and 4 in the first three, Cumulative(1) is 3. An
// index past the last bucket gives the total.
uint64_t Histogram::Cumulative(size_t i) const {
  uint64_t total = 0;
  for (size_t b = 0; b <= i && b <= bounds_.size(); ++b) {
    total += buckets_[b].load(std::memory_order_relaxed);
  }
  return total;
}

namespace {

// `text` with backslash and line feed escaped, and the double quote too when
// `quote` (a label value; HELP text keeps its quotes).
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendValue(std::string& out, double value) {
  // fmt would write "nan" and "inf", where the text format's spellings are NaN, +Inf and -Inf.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    out += fmt::format("{}", value);
  }
}

}  // namespace

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Writes the sample's name and labels up to where the value goes, such as
// x_bucket{path="/",le="0.1"}; with no label at all the braces are left out. `extra` comes last
// and counts as absent when its key is empty.
void MetricsText::name(std::string_view name, std::string_view suffix, MetricLabels labels,
                       std::pair<std::string_view, std::string_view> extra) {
  out_ += name;
  out_ += suffix;
  if (labels.size() == 0 && extra.first.empty()) return;
  out_ += '{';
  bool first = true;
  auto label = [&](std::string_view key, std::string_view value) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    appendEscaped(out_, value, true);
    out_ += '"';
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extra.first.empty()) label(extra.first, extra.second);
  out_ += '}';
}

void MetricsText::Sample(std::string_view name, double value, MetricLabels labels) {
  this->name(name, "", labels);
  out_ += ' ';
  appendValue(out_, value);
  out_ += '\n';
}

void MetricsText::Sample(std::string_view name, uint64_t value, MetricLabels labels) {
  this->name(name, "", labels);
  // Printed as an integer, since a double would round counts above 2^53.
  out_ += fmt::format(" {}\n", value);
}

void MetricsText::Samples(std::string_view name, const Histogram& histogram,
                          MetricLabels labels) {
  // Buckets only grow, so counts read one after the other never fall.
  const auto bounds = histogram.Bounds();
  std::array<uint64_t, Histogram::kMaxBounds + 1> cumulative{};
  for (size_t i = 0; i <= bounds.size(); ++i) cumulative[i] = histogram.Cumulative(i);
  const double sum = histogram.Sum();
  for (size_t i = 0; i <= bounds.size(); ++i) {
    std::string bound = i < bounds.size() ? fmt::format("{}", bounds[i]) : "+Inf";
    this->name(name, "_bucket", labels, {"le", bound});
    out_ += fmt::format(" {}\n", cumulative[i]);
  }
  this->name(name, "_sum", labels);
  out_ += ' ';
  appendValue(out_, sum);
  out_ += '\n';
  this->name(name, "_count", labels);
  // Reuses the total printed for +Inf, as the format requires the two to be equal; a fresh Count()
  // could already be higher.
  out_ += fmt::format(" {}\n", cumulative[bounds.size()]);
}

}  // namespace platform
