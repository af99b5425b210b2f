// The agent as a child process against the fake services: started with a
// login, a model and an environment of its own, ready once it listens.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fake_services.h"

namespace bench {

using namespace std::chrono_literals;

// Reads only what was added since the last look, so that a long start-up log
// costs no more per look than a short one.
inline bool WaitForLog(const std::string& log, const std::string& fragment, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::ifstream f;
  std::string tail;
  char chunk[1 << 16];
  while (std::chrono::steady_clock::now() < end) {
    if (!f.is_open()) f.open(log, std::ios::binary);
    f.clear();
    f.read(chunk, sizeof chunk);
    std::streamsize got = f.gcount();
    if (got <= 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    tail.append(chunk, static_cast<size_t>(got));
    if (tail.find(fragment) != std::string::npos) return true;
    if (tail.size() > fragment.size()) tail.erase(0, tail.size() - fragment.size());
  }
  return false;
}

struct Agent {
  std::unique_ptr<Child> child;
  size_t session = 0;
  std::string log;
  std::string error;
};

// argv is the agent's command line (under valgrind, perhaps); extra adds to or
// replaces the environment.
inline Agent StartAgent(const std::vector<std::string>& argv, Platform& platform, Model& model, const std::string& dir,
                        const std::map<std::string, std::string>& extra, std::chrono::milliseconds timeout) {
  Agent a;
  a.log = dir + "/agent.log";
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"TEV_URL", platform.URL()},
                                            {"TEV_USERNAME", "bench@tev.local"},
                                            {"TEV_PASSWORD", "bench-password"},
                                            {"OPENAI_API_KEY", "sk-bench"},
                                            {"OPENAI_BASE_URL", model.URL() + "/v1"}};
  for (const auto& [k, v] : extra) env[k] = v;
  size_t before = platform.Streams();
  // The agent runs in the directory; this process leaves it at once, as it goes with its section.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  a.child = std::make_unique<Child>(argv, env, a.log);
  std::filesystem::current_path(cwd);
  if (!WaitForLog(a.log, "Listening for events.", timeout)) {
    a.error = "the agent did not start (see " + a.log + " with TEV_BENCH_KEEP=1)";
    return a;
  }
  a.session = platform.Streams();
  if (a.session != before + 1) a.error = "unexpected streams";
  return a;
}

}  // namespace bench
