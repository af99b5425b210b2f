/*
 * Keeps counters, gauges and histograms and renders them in the Prometheus text format. Each Add
 * call stores its family, under mu_, in the vector of its kind and notes kind and index in order_,
 * which Render follows, so families come out in the order they were registered. Observations take
 * no lock: they are relaxed atomic adds, and buckets become cumulative only when read.
 */
#include "base/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace tev {

// The extra count is for values above the last bound. It is sized from the member bounds_, which
// must therefore be declared before counts_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// Bounds must ascend, since the scan stops at the first one not below the value. With bounds 0.1,
// 0.5 and 1, a value of 0.5 counts at index 1 and 2 at index 3.
void Histogram::Observe(double seconds) {
  size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) i++;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // Whole microseconds let an integer add do: 0.0025 adds 2500. Zero and negative values are
  // counted in a bucket but leave the sum alone, as a negative one would wrap when cast to
  // unsigned.
  if (seconds > 0) sumMicros_.fetch_add(static_cast<uint64_t>(std::llround(seconds * 1e6)), std::memory_order_relaxed);
}

// Counts of 2, 0 and 3 come back as 2, 2 and 5, the last being the total. Observations may land
// between the loads, yet the result never decreases from one bucket to the next.
std::vector<uint64_t> Histogram::Buckets() const {
  std::vector<uint64_t> cumulative(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); i++) {
    running += counts_[i].load(std::memory_order_relaxed);
    cumulative[i] = running;
  }
  return cumulative;
}

double Histogram::Sum() const { return static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6; }

namespace {

// The caller holds the registry's mutex. A name already in the vector returns the existing family,
// and the new help, labels and bounds are ignored. Returned references outlive later growth,
// because the vector moves only the pointers.
template <typename T>
Family<T>& add(std::vector<std::unique_ptr<Family<T>>>& families, std::vector<std::pair<char, size_t>>& order,
               char kind, const std::string& name, const std::string& help, std::vector<std::string> labels,
               std::vector<double> bounds = {}) {
  for (auto& f : families) {
    if (f->name() == name) return *f;
  }
  families.push_back(std::make_unique<Family<T>>(name, help, std::move(labels), std::move(bounds)));
  // Must follow the push_back, which makes size() - 1 the new family's index.
  order.emplace_back(kind, families.size() - 1);
  return *families.back();
}

// {a="x",b="y"} with an optional extra pair (a histogram's le) at the end.
std::string labelText(const std::vector<std::string>& names, const Labels& values, const std::string& extraName = "",
                      const std::string& extraValue = "") {
  std::string out;
  for (size_t i = 0; i < names.size() && i < values.size(); i++) {
    // An empty out marks the first pair, so with no pairs at all the result is empty and the
    // sample name stands bare.
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  if (!extraName.empty()) {
    out += out.empty() ? "{" : ",";
    // Not escaped: Render passes only formatted numbers and "+Inf" here.
    out += extraName + "=\"" + extraValue + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

// HELP text escapes backslash and newline only.
std::string helpText(const std::string& help) {
  // A raw line feed would end the HELP line early and leave the rest to be read as a sample.
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

template <typename T>
void header(std::string& out, const Family<T>& f, const char* type) {
  out += "# HELP " + f.name() + " " + helpText(f.help()) + "\n";
  out += "# TYPE " + f.name() + " " + type + "\n";
}

}  // namespace

// Quotes are escaped too, since the value stands between them. One pass over the input keeps the
// added backslashes from being escaped again.
std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Family<Counter>& MetricsRegistry::AddCounter(const std::string& name, const std::string& help,
                                             std::vector<std::string> labels) {
  std::lock_guard<std::mutex> lock(mu_);
  return add(counters_, order_, 'c', name, help, std::move(labels));
}

Family<Gauge>& MetricsRegistry::AddGauge(const std::string& name, const std::string& help,
                                         std::vector<std::string> labels) {
  std::lock_guard<std::mutex> lock(mu_);
  return add(gauges_, order_, 'g', name, help, std::move(labels));
}

Family<Histogram>& MetricsRegistry::AddHistogram(const std::string& name, const std::string& help,
                                                 std::vector<double> bounds, std::vector<std::string> labels) {
  std::lock_guard<std::mutex> lock(mu_);
  return add(histograms_, order_, 'h', name, help, std::move(labels), std::move(bounds));
}

// Holding mu_ throughout keeps families from being added meanwhile, though their values may still
// change.
std::string MetricsRegistry::Render() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& [kind, index] : order_) {
    if (kind == 'c') {
      const Family<Counter>& f = *counters_[index];
      header(out, f, "counter");
      f.ForEach([&](const Labels& labels, const Counter& c) {
        out += f.name() + labelText(f.labelNames(), labels) + " " + std::to_string(c.Value()) + "\n";
      });
    } else if (kind == 'g') {
      const Family<Gauge>& f = *gauges_[index];
      header(out, f, "gauge");
      f.ForEach([&](const Labels& labels, const Gauge& g) {
        out += f.name() + labelText(f.labelNames(), labels) + " " + std::to_string(g.Value()) + "\n";
      });
    } else {
      const Family<Histogram>& f = *histograms_[index];
      header(out, f, "histogram");
      f.ForEach([&](const Labels& labels, const Histogram& h) {
        // One snapshot serves all bucket lines and _count, so _count equals the "+Inf" bucket even
        // while other threads observe.
        std::vector<uint64_t> buckets = h.Buckets();
        for (size_t i = 0; i < h.Bounds().size(); i++) {
          out += f.name() + "_bucket" + labelText(f.labelNames(), labels, "le", FormatNumber(h.Bounds()[i])) + " " +
                 std::to_string(buckets[i]) + "\n";
        }
        out += f.name() + "_bucket" + labelText(f.labelNames(), labels, "le", "+Inf") + " " +
               std::to_string(buckets.back()) + "\n";
        out += f.name() + "_sum" + labelText(f.labelNames(), labels) + " " + FormatNumber(h.Sum()) + "\n";
        out += f.name() + "_count" + labelText(f.labelNames(), labels) + " " + std::to_string(buckets.back()) + "\n";
      });
    }
  }
  return out;
}

}  // namespace tev
