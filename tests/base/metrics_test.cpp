/*
 * Compares what a MetricsRegistry renders with the exact text expected, and updates it from
 * several threads to see that no count is lost. A value is reached by adding a family, then
 * calling With to pick the series for its label values, then adding, setting or observing; Render
 * writes the families in the order they were registered. Each test and each table case has a
 * registry of its own, so nothing carries over.
 */
#include "base/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tev {
namespace {

TEST(MetricsTest, RendersEachKindInTheTextFormat) {
  struct Case {
    const char* name;
    std::function<void(MetricsRegistry&)> fill;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"counter without labels",
       [](MetricsRegistry& r) { r.AddCounter("a_total", "As.").With({}).Add(3); },
       "# HELP a_total As.\n# TYPE a_total counter\na_total 3\n"},
      {"counter with labels, series sorted",
       [](MetricsRegistry& r) {
         // Label values are matched to the names by position, so b is the server and ok the
         // outcome. The series for b is made first but rendered second.
         auto& f = r.AddCounter("calls_total", "Calls.", {"server", "outcome"});
         f.With({"b", "ok"}).Add();
         f.With({"a", "error"}).Add(2);
       },
       "# HELP calls_total Calls.\n# TYPE calls_total counter\n"
       "calls_total{server=\"a\",outcome=\"error\"} 2\ncalls_total{server=\"b\",outcome=\"ok\"} 1\n"},
      {"label values escaped",
       [](MetricsRegistry& r) { r.AddGauge("up", "Up.", {"server"}).With({"a\"b\\c\nd"}).Set(1); },
       "# HELP up Up.\n# TYPE up gauge\nup{server=\"a\\\"b\\\\c\\nd\"} 1\n"},
      {"help escaped",
       [](MetricsRegistry& r) { r.AddGauge("g", "line\\one\ntwo").With({}).Set(-2); },
       "# HELP g line\\\\one\\ntwo\n# TYPE g gauge\ng -2\n"},
      {"histogram buckets are cumulative, a value on a bound falls in it",
       [](MetricsRegistry& r) {
         // 0.25 falls in the first bucket, 1 in the second because a bound is inclusive, and 3 in
         // +Inf alone, so the running totals are 1, 2 and 3 and the sum is 4.25.
         auto& h = r.AddHistogram("t_seconds", "T.", {0.5, 1}).With({});
         h.Observe(0.25);
         h.Observe(1);
         h.Observe(3);
       },
       "# HELP t_seconds T.\n# TYPE t_seconds histogram\n"
       "t_seconds_bucket{le=\"0.5\"} 1\nt_seconds_bucket{le=\"1\"} 2\nt_seconds_bucket{le=\"+Inf\"} 3\n"
       "t_seconds_sum 4.25\nt_seconds_count 3\n"},
      {"bounds and sums of ten and more are written as plain numbers",
       [](MetricsRegistry& r) { r.AddHistogram("w_seconds", "W.", {10, 120}).With({}).Observe(100000); },
       "# HELP w_seconds W.\n# TYPE w_seconds histogram\n"
       "w_seconds_bucket{le=\"10\"} 0\nw_seconds_bucket{le=\"120\"} 0\nw_seconds_bucket{le=\"+Inf\"} 1\n"
       "w_seconds_sum 100000\nw_seconds_count 1\n"},
      {"histogram with a label puts le last",
       [](MetricsRegistry& r) { r.AddHistogram("h", "H.", {0.005}, {"k"}).With({"x"}).Observe(0.001); },
       "# HELP h H.\n# TYPE h histogram\nh_bucket{k=\"x\",le=\"0.005\"} 1\nh_bucket{k=\"x\",le=\"+Inf\"} 1\n"
       "h_sum{k=\"x\"} 0.001\nh_count{k=\"x\"} 1\n"},
      {"a family with no series keeps its header",
       [](MetricsRegistry& r) { r.AddCounter("none_total", "None.", {"x"}); },
       "# HELP none_total None.\n# TYPE none_total counter\n"},
  };
  for (const Case& c : cases) {
    MetricsRegistry r;
    c.fill(r);
    EXPECT_EQ(r.Render(), c.want) << c.name;
  }
}

TEST(MetricsTest, FamiliesRenderInRegistrationOrderAndANameIsRegisteredOnce) {
  MetricsRegistry r;
  r.AddGauge("z", "Z.").With({}).Set(1);
  r.AddCounter("a_total", "A.").With({}).Add();
  // The same name again is the family already there, not a second block.
  r.AddGauge("z", "Other.").With({}).Set(7);
  // The help text of the first registration stays, yet the later Set reaches the same series, so z
  // is 7 and not 1.
  EXPECT_EQ(r.Render(), "# HELP z Z.\n# TYPE z gauge\nz 7\n# HELP a_total A.\n# TYPE a_total counter\na_total 1\n");
}

TEST(MetricsTest, CountsFromManyThreadsAreNotLost) {
  MetricsRegistry r;
  // This reference is used after another family is added, so it must stay valid as the registry
  // grows.
  auto& calls = r.AddCounter("c_total", "C.", {"t"});
  auto& h = r.AddHistogram("h", "H.", {1}).With({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; i++) {
        calls.With({std::to_string(t % 2)}).Add();
        h.Observe(0.5);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.With({"0"}).Value() + calls.With({"1"}).Value(), 80000u);
  EXPECT_EQ(h.Buckets(), (std::vector<uint64_t>{80000, 80000}));
  // Halves are exact in binary, so 80000 times 0.5 adds up to 40000 without rounding, whatever the
  // order of the threads.
  EXPECT_DOUBLE_EQ(h.Sum(), 40000);
}

}  // namespace
}  // namespace tev
