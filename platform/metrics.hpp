// Counters and histograms that the node's subsystems keep as they work, and
// the Prometheus text form (version 0.0.4) in which the operator port shows
// them. Counting is one relaxed atomic add: a hot path never waits for it, and
// a reader sees each value whole but not all values at one instant.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// A count that only grows. Safe for concurrent use.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Observations sorted into buckets with fixed upper bounds, with their sum and
// count. Safe for concurrent use; not copyable.
class Histogram {
 public:
  static constexpr size_t kMaxBounds = 15;

  // `bounds`, ascending, at most kMaxBounds; they must outlive the histogram
  // (a static array).
  explicit Histogram(std::span<const double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);

  std::span<const double> Bounds() const { return bounds_; }
  // Observations up to bounds[i] (i < Bounds().size()), or all (the last).
  uint64_t Cumulative(size_t i) const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }
  uint64_t Count() const { return Cumulative(bounds_.size()); }

 private:
  std::span<const double> bounds_;
  std::array<std::atomic<uint64_t>, kMaxBounds + 1> buckets_{};
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for request latencies: 100 µs to 10 s.
extern const std::array<double, 11> kLatencyBounds;
// Bucket bounds in seconds for slower work (a discovery pass, a backup).
extern const std::array<double, 10> kDurationBounds;
// Bucket bounds for counts of blocks (a pull's depth, a switch's depth),
// from 0: most switches take no block off the chain.
extern const std::array<double, 10> kDepthBounds;

using MetricLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes metric families in the text exposition format: a family's HELP and
// TYPE lines, then its samples. Label values are escaped; names are the
// caller's and must be valid.
class MetricsText {
 public:
  explicit MetricsText(std::string& out) : out_(out) {}

  // Starts the family `name` of `type` ("counter", "gauge", "histogram").
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, double value, MetricLabels labels = {});
  void Sample(std::string_view name, uint64_t value, MetricLabels labels = {});
  // The samples of one histogram of the current family (`name` is the family's).
  void Samples(std::string_view name, const Histogram& histogram, MetricLabels labels = {});

 private:
  void name(std::string_view name, std::string_view suffix, MetricLabels labels,
            std::pair<std::string_view, std::string_view> extra = {});

  std::string& out_;
};

}  // namespace platform
