// The whole agent as a child process against an in-process platform and model
// service: CPU per event beside a bare libcurl replay of the same requests, large
// tool lists and results, and a burst of notifications.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

using Rows = std::vector<std::pair<std::string, std::string>>;

struct AgentBenchOptions {
  std::string agent;     // the tev-agent to measure
  std::string baseline;  // an earlier tev-agent measured beside it ("" for none)
  std::string self;      // this program, run again as the bare replay
  // Counts user-space instructions under valgrind's callgrind (slow, but the same
  // on a loaded machine) where the CPU has no counters for them.
  bool callgrind = false;
};

// sections: any of 'e' (per event), 't' (1,000 tools), 'r' (1 MB result), 'n' (burst).
void BenchAgent(Rows& rows, const AgentBenchOptions& options, const std::string& sections);

// The bare replay's entry: `tev-bench replay FILE`.
int ReplayMain(const std::string& file);

}  // namespace bench
