// Counters, gauges and histograms with labels, and their Prometheus text form.
// A family locks only to find or add a labelled series; the figures themselves
// are atomics, so counting on a hot path costs one atomic add.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tev {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Fixed upper bounds in seconds; +Inf is implied.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double seconds);
  // Cumulative counts per bound, then the total count (the +Inf bucket).
  std::vector<uint64_t> Buckets() const;
  double Sum() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bound, not cumulative; last is +Inf
  std::atomic<uint64_t> sumMicros_{0};
};

using Labels = std::vector<std::string>;  // values, in the order of the family's label names

template <typename T>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labelNames, std::vector<double> bounds = {})
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)), bounds_(std::move(bounds)) {}

  // The series lives as long as the family: callers may keep the reference.
  T& With(const Labels& values) {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = series_.find(values);
    if (found != series_.end()) return *found->second;
    return *series_.emplace(values, make()).first->second;
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }

  template <typename Visit>
  void ForEach(Visit visit) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [labels, series] : series_) visit(labels, *series);
  }

 private:
  std::unique_ptr<T> make() const {
    if constexpr (std::is_same_v<T, Histogram>) {
      return std::make_unique<T>(bounds_);
    } else {
      return std::make_unique<T>();
    }
  }

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<T>> series_;
};

class MetricsRegistry {
 public:
  // Names are registered once, at start; the same name twice is a programming error
  // and returns the family already there.
  Family<Counter>& AddCounter(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                                  std::vector<std::string> labels = {});

  // The text exposition format, version 0.0.4, families in registration order.
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family<Counter>>> counters_;
  std::vector<std::unique_ptr<Family<Gauge>>> gauges_;
  std::vector<std::unique_ptr<Family<Histogram>>> histograms_;
  // Rendering order: kind and index into the vectors above.
  std::vector<std::pair<char, size_t>> order_;
};

// A label value as the text format wants it: backslash, quote and newline escaped.
std::string EscapeLabelValue(const std::string& value);

}  // namespace tev
