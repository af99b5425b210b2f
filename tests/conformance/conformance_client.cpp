// The client command the MCP conformance suite runs for a scenario: tev-agent
// with the suite's server as its one remote MCP server, a fake platform and a
// scripted model that calls the scenario's tool once. Exits 0 once the agent
// has done its part, 1 with the reason otherwise.
//
//   MCP_CONFORMANCE_SCENARIO=tools_call conformance_client http://localhost:PORT/mcp
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "agent_process.h"
#include "base/json.h"
#include "base/result.h"
#include "fake_chat.h"
#include "fake_platform.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::AgentProcess;
using testing::BuildPath;
using testing::ChatReply;
using testing::FakeChat;
using testing::FakePlatform;

// The name the suite's server has in the server file, so its tools reach the
// model as "suite_<tool>".
constexpr const char* kServerName = "suite";

// Together (start, result, SIGTERM, SIGKILL: 40 s) below the suite's own bound
// on the client, which the runner sets to 45 s.
constexpr auto kStartTimeout = 10s;
constexpr auto kResultTimeout = 20s;
constexpr auto kStopTimeout = 5s;

struct Scenario {
  const char* name;
  const char* tool;       // the model's name for it; empty: no call
  const char* arguments;  // of the one call
  const char* result;     // what the call's result must contain
};

constexpr Scenario kScenarios[] = {
    {"initialize", "", "", ""},
    {"tools_call", "suite_add_numbers", R"({"a":2,"b":3})", "The sum of 2 and 3 is 5"},
    {"sse-retry", "suite_test_reconnection", "{}", "Reconnection test completed successfully"},
};

const Scenario* findScenario(const std::string& name) {
  for (const Scenario& s : kScenarios) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// A directory for the agent's files, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tev-conformance-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Status writeServerFile(const std::string& path, const std::string& url) {
  json file = {{"mcpServers", {{kServerName, {{"url", url}, {"type", "http"}}}}}};
  std::ofstream out(path);
  out << file.dump(2) << "\n";
  out.close();
  if (!out) return Error("cannot write " + path);
  return OK();
}

std::map<std::string, std::string> agentEnvironment(const FakePlatform& platform, const FakeChat& chat) {
  std::map<std::string, std::string> env = {
      {"TEV_URL", platform.URL()},
      {"TEV_USERNAME", "agent@tev.test"},
      {"TEV_PASSWORD", "conformance-password"},
      {"OPENAI_API_KEY", "sk-conformance"},
      {"OPENAI_BASE_URL", chat.BaseURL()},
      {"TEV_MCP_RECONNECT_DELAY", "1"},
      {"MCP_CONFIG_PATH", "servers.json"},
  };
  // A sanitizer build of the agent reports the way the ctest run asks it to.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env[name] = value;
  }
  if (env.count("PATH") == 0) env["PATH"] = "/usr/bin:/bin";
  return env;
}

std::string toolNames(const json& request) {
  std::string names;
  if (!request.contains("tools") || !request["tools"].is_array()) return "none";
  for (const auto& tool : request["tools"]) {
    if (!names.empty()) names += " ";
    const json* function = tool.is_object() && tool.contains("function") ? &tool["function"] : nullptr;
    names += function != nullptr && function->is_object() ? function->value("name", std::string("?")) : "?";
  }
  return names.empty() ? "none" : names;
}

// The content of the tool message that answers callID, if the request has one.
std::optional<std::string> toolMessage(const json& request, const std::string& callID) {
  if (!request.contains("messages") || !request["messages"].is_array()) return std::nullopt;
  for (const auto& m : request["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == callID) {
      return m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
  }
  return std::nullopt;
}

// Sends the one event and waits until the call's result has come back to the model.
Status callTool(const Scenario& scenario, FakePlatform& platform, FakeChat& chat) {
  auto deadline = std::chrono::steady_clock::now() + kResultTimeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  platform.SendResourceUpdated("tev://events/taskCreated", "{}");
  // The connectivity test, the event's first request, then the one after the call.
  if (!chat.WaitForRequests(2, left())) {
    return Error("the model was not asked about the event within " + std::to_string(kResultTimeout.count()) + " s");
  }
  json first = chat.Requests()[1].body;
  if (toolNames(first).find(scenario.tool) == std::string::npos) {
    return Error(std::string("the model was not offered ") + scenario.tool + "; offered: " + toolNames(first));
  }
  if (!chat.WaitForRequests(3, left())) {
    return Error(std::string("the result of ") + scenario.tool + " did not come back to the model within " +
                 std::to_string(kResultTimeout.count()) + " s");
  }
  json second = chat.Requests()[2].body;
  std::optional<std::string> result = toolMessage(second, "call_1");
  if (!result) return Error("the model's second request has no tool message for the call");
  if (result->find(scenario.result) == std::string::npos) {
    return Error(std::string("the result of ") + scenario.tool + " reached the model as \"" + *result +
                 "\", not with \"" + scenario.result + "\"");
  }
  std::fprintf(stderr, "conformance client: %s returned \"%s\" to the model\n", scenario.tool, result->c_str());
  return OK();
}

Status runScenario(const Scenario& scenario, const std::string& url) {
  TempDir dir;
  if (dir.path().empty()) return Error("cannot make a temporary directory");
  if (Status st = writeServerFile(dir.path() + "/servers.json", url); !st) return st;

  FakePlatform platform;
  platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
  FakeChat chat;
  chat.Push(ChatReply::Text("pong"));
  if (*scenario.tool != '\0') chat.Push(ChatReply::Calls({{"call_1", scenario.tool, scenario.arguments}}));
  chat.SetDefault(ChatReply::Text("Done."));

  AgentProcess agent(BuildPath("tev-agent"), agentEnvironment(platform, chat), dir.path());
  Status outcome = OK();
  if (!agent.WaitForLine("Listening for events.", kStartTimeout)) {
    outcome = Error("the agent did not start within " + std::to_string(kStartTimeout.count()) + " s");
  } else if (agent.Count(std::string("Added external MCP server '") + kServerName + "' with ") != 1) {
    outcome = Error("the agent did not add the suite's server at " + url);
  } else if (*scenario.tool != '\0') {
    outcome = callTool(scenario, platform, chat);
  }

  agent.Signal(SIGTERM);
  std::optional<int> status = agent.WaitExit(kStopTimeout);
  if (!status) {
    agent.Signal(SIGKILL);
    agent.WaitExit(kStopTimeout);
    if (outcome) outcome = Error("the agent did not stop within " + std::to_string(kStopTimeout.count()) + " s of SIGTERM");
  } else if (*status != 0 && outcome) {
    outcome = Error("the agent exited with status " + std::to_string(*status));
  }
  for (const std::string& line : agent.Lines()) std::fprintf(stderr, "agent | %s\n", line.c_str());
  return outcome;
}

}  // namespace
}  // namespace tev

int main(int argc, char** argv) {
  const char* scenarioName = getenv("MCP_CONFORMANCE_SCENARIO");
  if (argc < 2 || scenarioName == nullptr) {
    std::fprintf(stderr, "usage: MCP_CONFORMANCE_SCENARIO=NAME %s [ARG...] SERVER_URL\n", argv[0]);
    return 2;
  }
  const tev::Scenario* scenario = tev::findScenario(scenarioName);
  if (scenario == nullptr) {
    std::fprintf(stderr, "conformance client: no script for scenario '%s'\n", scenarioName);
    return 2;
  }
  tev::Status st = tev::runScenario(*scenario, argv[argc - 1]);
  if (!st) {
    std::fprintf(stderr, "conformance client: %s: %s\n", scenarioName, st.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "conformance client: %s: the agent did its part\n", scenarioName);
  return 0;
}
