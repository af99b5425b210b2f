// What a team feels of the agent: how many events it answers under a steady
// arrival rate with a model that takes a second per reply, and how long it takes
// to start against many resources whose subscriptions are answered late.
#pragma once

#include <string>
#include <vector>

#include "agent_bench.h"

namespace bench {

struct TeamBenchOptions {
  std::string agent;  // the tev-agent to measure
  // The arrivals: rate events a second for arrivalSeconds, then up to
  // drainSeconds for the queued ones before the agent is stopped.
  double rate = 5;
  double arrivalSeconds = 4;
  double drainSeconds = 5;
  std::vector<int> workers{1, 4, 8};               // TEV_WORKERS of each run
  std::vector<size_t> resources{10, 1000, 5000};  // the platform's resources in each start-up
};

// 'w': events answered a second, the task queue's peak and the drops, per number of workers.
void BenchLoad(Rows& rows, const TeamBenchOptions& options);

// 's': start-up time against the number of resources, each subscription answered after 2 ms.
void BenchStartUp(Rows& rows, const TeamBenchOptions& options);

}  // namespace bench
