// The client command the MCP conformance suite runs for a scenario: tev-agent
// with the suite's server as its one remote MCP server, a fake platform and a
// scripted model that calls the scenario's tool once. Exits 0 once the agent
// has done its part, 1 with the reason otherwise.
//
// For the authorization scenarios it plays the administrator as well: it runs
// `tev-agent auth conf`, opens the printed address as a browser would, and
// runs the command again when the agent says it needs a larger scope.
//
//   MCP_CONFORMANCE_SCENARIO=tools_call conformance_client http://localhost:PORT/mcp
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "agent_process.h"
#include "authorization.h"
#include "base/json.h"
#include "base/result.h"
#include "fake_chat.h"
#include "fake_platform.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::AgentProcess;
using testing::BuildPath;
using testing::ChatReply;
using testing::FakeChat;
using testing::FakePlatform;

// The name the suite's server has in the server file, so its tools reach the
// model as "suite_<tool>"; an authorized one is "conf", as `tev-agent auth conf`
// names it.
constexpr const char* kServerName = "suite";
constexpr const char* kAuthorizedServerName = "conf";

// Together (start, result, SIGTERM, SIGKILL: 40 s) below the suite's own bound
// on the client, which the runner sets to 45 s. Every wait of a scenario also
// ends at kScenarioTimeout, so that a second start of the agent fits.
constexpr auto kStartTimeout = 10s;
constexpr auto kResultTimeout = 20s;
constexpr auto kStopTimeout = 5s;
constexpr auto kScenarioTimeout = 36s;

enum class Auth {
  kNone,
  kCode,               // `tev-agent auth conf` first
  kClientCredentials,  // the context's client in the entry; no person
};

struct Scenario {
  const char* name;
  const char* tool;       // the model's name for it; empty: no call
  const char* arguments;  // of the one call
  const char* result;     // what the call's result must contain
  Auth auth = Auth::kNone;
  // The agent may say once that it needs a larger scope; a second time it has
  // given up, which the retry-limit scenario wants and the others fail on.
  bool givesUp = false;
};

constexpr const char* kAuthTool = "conf_test-tool";

constexpr Scenario kScenarios[] = {
    {"initialize", "", "", ""},
    {"tools_call", "suite_add_numbers", R"({"a":2,"b":3})", "The sum of 2 and 3 is 5"},
    {"sse-retry", "suite_test_reconnection", "{}", "Reconnection test completed successfully"},
    {"auth/metadata-default", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/metadata-var1", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/metadata-var2", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/metadata-var3", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/basic-cimd", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/scope-from-www-authenticate", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/scope-from-scopes-supported", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/scope-omitted-when-undefined", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/scope-step-up", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/scope-retry-limit", kAuthTool, "{}", "test", Auth::kCode, true},
    {"auth/token-endpoint-auth-basic", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/token-endpoint-auth-post", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/token-endpoint-auth-none", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/pre-registration", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/2025-03-26-oauth-metadata-backcompat", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/2025-03-26-oauth-endpoint-fallback", kAuthTool, "{}", "test", Auth::kCode},
    {"auth/client-credentials-basic", kAuthTool, "{}", "test", Auth::kClientCredentials},
    {"auth/client-credentials-jwt", kAuthTool, "{}", "test", Auth::kClientCredentials},
};

// The client id a Client ID Metadata Document scenario expects: its address.
constexpr const char* kClientMetadataURL = "https://conformance-test.local/client-metadata.json";

const Scenario* findScenario(const std::string& name) {
  for (const Scenario& s : kScenarios) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// The entry's "auth" member for the scenario, from what the suite hands over in
// MCP_CONFORMANCE_CONTEXT (client id, secret or key); the key goes into a file
// beside the server file.
Result<json> authMember(const Scenario& scenario, const std::string& dir) {
  json context = json::object();
  if (const char* text = getenv("MCP_CONFORMANCE_CONTEXT"); text != nullptr && *text != '\0') {
    context = json::parse(text, nullptr, false);
    if (!context.is_object()) return Error("MCP_CONFORMANCE_CONTEXT is not a JSON object");
  }
  json auth = {{"type", scenario.auth == Auth::kCode ? "oauth" : "client_credentials"}};
  if (context.contains("client_id")) auth["clientId"] = context["client_id"];
  if (context.contains("client_secret")) auth["clientSecret"] = context["client_secret"];
  if (context.contains("private_key_pem")) {
    const std::string keyFile = dir + "/client-key.pem";
    std::ofstream key(keyFile);
    key << context["private_key_pem"].get<std::string>();
    key.close();
    if (!key) return Error("cannot write " + keyFile);
    auth["privateKeyFile"] = keyFile;
    auth["tokenEndpointAuthMethod"] = "private_key_jwt";
  }
  if (scenario.auth == Auth::kCode) auth["clientMetadataUrl"] = kClientMetadataURL;
  return auth;
}

Status writeServerFile(const Scenario& scenario, const std::string& dir, const std::string& url) {
  json entry = {{"url", url}, {"type", "http"}};
  if (scenario.auth != Auth::kNone) {
    auto auth = authMember(scenario, dir);
    if (!auth) return auth.error();
    entry["auth"] = std::move(*auth);
  }
  const char* name = scenario.auth == Auth::kNone ? kServerName : kAuthorizedServerName;
  json file = {{"mcpServers", {{name, entry}}}};
  const std::string path = dir + "/servers.json";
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
      // The tokens of an authorization stay in the scenario's directory.
      {"STATE_DIRECTORY", "state"},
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

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::milliseconds most) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(std::chrono::milliseconds(0), std::min(left, most));
}

// Sends the one event and waits until the call's result has come back to the model.
Status callTool(const Scenario& scenario, FakePlatform& platform, FakeChat& chat, Clock::time_point end) {
  auto deadline = std::min(end, Clock::now() + kResultTimeout);
  auto left = [&] { return until(deadline, kResultTimeout); };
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

struct AgentRun {
  Status outcome = OK();
  // The agent said that only a person can authorize the server now.
  bool needsAuthorization = false;
};

// One start of the agent, the scenario's call, and its stop.
AgentRun runAgent(const Scenario& scenario, const std::string& dir, Clock::time_point end) {
  FakePlatform platform;
  platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
  FakeChat chat;
  chat.Push(ChatReply::Text("pong"));
  if (*scenario.tool != '\0') chat.Push(ChatReply::Calls({{"call_1", scenario.tool, scenario.arguments}}));
  chat.SetDefault(ChatReply::Text("Done."));

  const std::string name = scenario.auth == Auth::kNone ? kServerName : kAuthorizedServerName;
  const std::string needs = "MCP server '" + name + "' needs authorization: run tev-agent auth " + name;
  AgentProcess agent(BuildPath("tev-agent"), agentEnvironment(platform, chat), dir);
  AgentRun run;
  if (!agent.WaitForLine("Listening for events.", until(end, kStartTimeout))) {
    run.outcome = Error("the agent did not start within " + std::to_string(kStartTimeout.count()) + " s");
  } else if (agent.Count(needs) > 0) {
    run.needsAuthorization = true;
  } else if (agent.Count("Added external MCP server '" + name + "' with ") != 1) {
    run.outcome = Error("the agent did not add the suite's server");
  } else if (*scenario.tool != '\0') {
    run.outcome = callTool(scenario, platform, chat, end);
    if (!run.outcome && agent.Count(needs) > 0) run.needsAuthorization = true;
  }

  agent.Signal(SIGTERM);
  std::optional<int> status = agent.WaitExit(kStopTimeout);
  if (!status) {
    agent.Signal(SIGKILL);
    agent.WaitExit(kStopTimeout);
    if (run.outcome) run.outcome = Error("the agent did not stop within " + std::to_string(kStopTimeout.count()) + " s of SIGTERM");
  } else if (*status != 0 && run.outcome) {
    run.outcome = Error("the agent exited with status " + std::to_string(*status));
  }
  for (const std::string& line : agent.Lines()) std::fprintf(stderr, "agent | %s\n", line.c_str());
  return run;
}

std::map<std::string, std::string> authEnvironment() {
  std::map<std::string, std::string> env = {{"MCP_CONFIG_PATH", "servers.json"}, {"STATE_DIRECTORY", "state"}};
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env[name] = value;
  }
  return env;
}

Status runScenario(const Scenario& scenario, const std::string& url) {
  const auto end = Clock::now() + kScenarioTimeout;
  testing::ScratchDir dir("tev-conformance");
  if (dir.Path().empty()) return Error("cannot make a temporary directory");
  if (Status st = writeServerFile(scenario, dir.Path(), url); !st) return st;
  if (scenario.auth == Auth::kCode) {
    Status st = testing::AuthorizeAsAdministrator(BuildPath("tev-agent"), kAuthorizedServerName, authEnvironment(),
                                                  dir.Path(), until(end, testing::kAuthTimeout));
    if (!st) return st.error().Wrap("the first authorization");
  }
  AgentRun run = runAgent(scenario, dir.Path(), end);
  if (!run.needsAuthorization) return run.outcome;
  // The server asked for a larger scope than the tokens have: a person
  // authorizes once more, and the agent starts again.
  if (scenario.auth != Auth::kCode) return Error("the agent asks for an authorization that only a person could give");
  Status st = testing::AuthorizeAsAdministrator(BuildPath("tev-agent"), kAuthorizedServerName, authEnvironment(),
                                                dir.Path(), until(end, testing::kAuthTimeout));
  if (!st) return st.error().Wrap("the authorization for a larger scope");
  run = runAgent(scenario, dir.Path(), end);
  if (run.needsAuthorization && scenario.givesUp) {
    std::fprintf(stderr, "conformance client: the agent gave up on the server after a second authorization\n");
    return OK();
  }
  if (run.needsAuthorization) return Error("the agent still needs authorization after the larger scope was granted");
  return run.outcome;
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
