// tev-agent as a black box with TEV_METRICS_ADDR: /metrics counts what the
// test made happen, /healthz follows the platform's stream, and a bad address
// stops start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "agent_process.h"
#include "fake_chat.h"
#include "fake_platform.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::AgentEnvironment;
using testing::AgentProcess;
using testing::BuildPath;
using testing::ChatReply;
using testing::FakeChat;
using testing::FakePlatform;

// A loopback port nobody listens on right now.
int freePort() {
  // The port in addr stays 0, which makes bind pick a free one; getsockname then reads the number
  // back. If either call fails the result is 0, which the callers reject with ASSERT_GT.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A status of 0 stands for no HTTP answer at all, which the first test uses to show that the
// server is gone.
struct Reply {
  int status = 0;
  std::string body;
};

Reply get(int port, const std::string& path) {
  // The short time-outs keep a server that hangs from holding up the test; a failed request comes
  // back as the default Reply.
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  c.set_read_timeout(2);
  auto res = c.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

// The sample lines of the text format, without comments.
std::vector<std::string> samples(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // In the text format the HELP and TYPE lines start with '#', so what remains is one
    // "name{labels} value" string for each sample.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// A port without a host makes the agent listen on loopback, which is where get() connects.
std::map<std::string, std::string> baseEnv(const FakePlatform& platform, const FakeChat& chat, int port) {
  return AgentEnvironment(platform.URL(), chat.BaseURL(), {{"TEV_METRICS_ADDR", ":" + std::to_string(port)}});
}

// Runs one event that succeeds and one that fails, then compares the figures with what the
// scripted replies must add up to.
TEST(MetricsE2ETest, MetricsCountTheEventsTokensAndToolCallsOfARun) {
  FakePlatform platform;
  platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
  FakeChat chat;
  testing::ScratchDir scratch("tev-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  const std::string dir = scratch.Path();
  {
    std::ofstream f(dir + "/servers.json");
    f << R"({"mcpServers": {"ext": {"command": ")" << BuildPath("fake_mcp_server") << R"("}}})";
  }
  // The connectivity check's tokens are not an event's and are not counted.
  chat.Push(ChatReply::Text("pong"));
  // One reply with two calls: ext_echo goes to the server ext, while nope belongs to no server, so
  // it is counted as an error under an empty server label.
  ChatReply calls = ChatReply::Calls({{"call_1", "ext_echo", R"({"text":"hi"})"}, {"call_2", "nope", "{}"}});
  // The usage of the two successful replies is summed by kind: 100 + 200 = 300 prompt tokens and 7
  // + 9 = 16 completion tokens.
  calls.usage = {{"prompt_tokens", 100}, {"completion_tokens", 7}, {"total_tokens", 107}};
  chat.Push(calls);
  ChatReply done = ChatReply::Text("done");
  done.usage = {{"prompt_tokens", 200}, {"completion_tokens", 9}, {"total_tokens", 209}};
  chat.Push(done);
  // Meant for the second event. It must end as one failed request and one failed event, so the
  // agent may not repeat a request refused with 400.
  chat.Push(ChatReply::Http(400, R"({"error":{"message":"bad request"}})"));

  const int port = freePort();
  ASSERT_GT(port, 0);
  auto env = baseEnv(platform, chat, port);
  env["MCP_CONFIG_PATH"] = "servers.json";
  {
    AgentProcess p(BuildPath("tev-agent"), env, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events.", 30s)) << ::testing::PrintToString(p.Texts());
    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Agent response: done", 20s)) << ::testing::PrintToString(p.Texts());
    // Sent only after the first event has its answer, so the queued replies reach the events in
    // the intended order. The event counts although the platform lists only taskCreated as a
    // resource.
    platform.SendResourceUpdated("tev://events/messageCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Error processing event tev://events/messageCreated", 20s))
        << ::testing::PrintToString(p.Texts());

    Reply metrics = get(port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    const std::vector<std::string> got = samples(metrics.body);
    // The start-up check is missing from the request figures as well: two successes and one error
    // make the 3 in tev_model_request_seconds_count. The queues and busy workers must be back at
    // 0, since both events are finished by now.
    const std::vector<std::string> want = {
        "tev_events_received_total 2",
        "tev_events_processed_total{outcome=\"error\"} 1",
        "tev_events_processed_total{outcome=\"ok\"} 1",
        "tev_events_dropped_total 0",
        "tev_queue_depth{queue=\"message\"} 0",
        "tev_queue_depth{queue=\"task\"} 0",
        "tev_workers_busy 0",
        "tev_model_requests_total{outcome=\"error\"} 1",
        "tev_model_requests_total{outcome=\"ok\"} 2",
        "tev_model_tokens_total{kind=\"completion\"} 16",
        "tev_model_tokens_total{kind=\"prompt\"} 300",
        "tev_model_request_seconds_count 3",
        "tev_tool_calls_total{server=\"\",outcome=\"error\"} 1",
        "tev_tool_calls_total{server=\"ext\",outcome=\"ok\"} 1",
        "tev_tool_call_seconds_count 2",
        "tev_platform_connected 1",
        "tev_platform_resumes_total 0",
        "tev_mcp_server_up{server=\"ext\"} 1",
    };
    // Whole lines are compared, so a value of 20 would not pass for 2. Figures that are not in the
    // list are ignored.
    for (const std::string& line : want) {
      EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line << "\n" << metrics.body;
    }
    EXPECT_EQ(get(port, "/healthz").status, 200);

    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(10s), 0);
  }
  // Stopped with the agent.
  EXPECT_EQ(get(port, "/healthz").status, 0);
}

// Ends the platform's stream under a running agent and looks at both paths before, during and
// after the resumption.
TEST(MetricsE2ETest, HealthIsUnavailableWhileTheSessionResumes) {
  FakePlatform platform;
  platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
  FakeChat chat;
  chat.Push(ChatReply::Text("pong"));
  const int port = freePort();
  ASSERT_GT(port, 0);
  auto env = baseEnv(platform, chat, port);
  // The delay of 2 s is the window in which the agent is still resuming; the two requests after
  // the closing message have to be answered within it.
  env["TEV_MCP_RESUME"] = "true";
  env["TEV_MCP_RECONNECT_DELAY"] = "2";
  AgentProcess p(BuildPath("tev-agent"), env);
  ASSERT_TRUE(p.WaitForLine("Listening for events.", 30s)) << ::testing::PrintToString(p.Texts());
  // Taken first, so that the later 503 is known to come from the ended stream and not from
  // start-up.
  Reply before = get(port, "/healthz");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, R"({"status":"ok","state":"listening"})");

  platform.EndStream();
  ASSERT_TRUE(p.WaitForLine("Notification channel closed, attempting to reconnect in", 10s))
      << ::testing::PrintToString(p.Texts());
  Reply resuming = get(port, "/healthz");
  EXPECT_EQ(resuming.status, 503);
  EXPECT_EQ(resuming.body, R"({"status":"unavailable","state":"resuming"})");
  // The newlines on both sides pin the complete line, so neither a longer name nor a longer value
  // can match.
  EXPECT_NE(get(port, "/metrics").body.find("\ntev_platform_connected 0\n"), std::string::npos);

  ASSERT_TRUE(p.WaitForLine("MCP connection resumed", 20s)) << ::testing::PrintToString(p.Texts());
  EXPECT_EQ(get(port, "/healthz").status, 200);
  // One fetch serves both checks, so the connected state and the count of resumptions come from
  // the same moment.
  const std::string metrics = get(port, "/metrics").body;
  EXPECT_NE(metrics.find("\ntev_platform_connected 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\ntev_platform_resumes_total 1\n"), std::string::npos) << metrics;

  p.Signal(SIGTERM);
  ASSERT_EQ(p.WaitExit(10s), 0);
}

// Kills an external server behind the agent's back and expects its gauge to fall from 1 to 0 while
// the agent keeps running.
TEST(MetricsE2ETest, AServerThatExitsIsDown) {
  FakePlatform platform;
  FakeChat chat;
  testing::ScratchDir scratch("tev-e2e");
  ASSERT_FALSE(scratch.Path().empty());
  const std::string dir = scratch.Path();
  {
    std::ofstream f(dir + "/servers.json");
    // With "restart" false the agent leaves the server down; a restarted one could be up again
    // before the figures are read. The pid tool is how the test learns which process to kill.
    f << R"({"mcpServers": {"gone": {"command": ")" << BuildPath("fake_mcp_server")
      << R"(", "args": ["--tools", "pid"], "restart": false}}})";
  }
  chat.Push(ChatReply::Text("pong"));
  chat.Push(ChatReply::Calls({{"call_1", "gone_pid", "{}"}}));
  chat.Push(ChatReply::Text("done"));
  const int port = freePort();
  ASSERT_GT(port, 0);
  auto env = baseEnv(platform, chat, port);
  env["MCP_CONFIG_PATH"] = "servers.json";
  {
    AgentProcess p(BuildPath("tev-agent"), env, dir);
    ASSERT_TRUE(p.WaitForLine("Listening for events.", 30s)) << ::testing::PrintToString(p.Texts());
    // Shows that the gauge was 1 beforehand, so the later 0 is a real change.
    EXPECT_NE(get(port, "/metrics").body.find("\ntev_mcp_server_up{server=\"gone\"} 1\n"), std::string::npos);
    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    ASSERT_TRUE(p.WaitForLine("Agent response: done", 20s)) << ::testing::PrintToString(p.Texts());
    pid_t child = 0;
    for (const auto& text : p.Texts()) {
      // rfind with position 0 tests for a prefix, and 13 is the length of "Tool result: ", so
      // "Tool result: 4321" gives 4321. Text that is no number gives 0.
      if (text.rfind("Tool result: ", 0) == 0) child = static_cast<pid_t>(std::atoi(text.c_str() + 13));
    }
    // Must hold before the kill: a process id of 0 would send the signal to the test's own process
    // group.
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // The agent notices the death on its own time, so the figures are read only after it has
    // reported it. SIGKILL is signal 9.
    ASSERT_TRUE(p.WaitForLine("MCP server 'gone' killed by signal 9")) << ::testing::PrintToString(p.Texts());
    const std::string metrics = get(port, "/metrics").body;
    EXPECT_NE(metrics.find("\ntev_mcp_server_up{server=\"gone\"} 0\n"), std::string::npos) << metrics;
    p.Signal(SIGTERM);
    ASSERT_EQ(p.WaitExit(10s), 0);
  }
}

TEST(MetricsE2ETest, ABadAddressStopsStartUp) {
  // The first value has no colon to separate a host from a port; the second has one, but its port
  // is above 65535.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"9464", "TEV_METRICS_ADDR: \"9464\" is not host:port"},
      {":99999", "TEV_METRICS_ADDR: \":99999\" has no port from 1 to 65535"},
  };
  for (const auto& [value, want] : cases) {
    // Every other setting is filled in, so the metrics address is the one thing left to complain
    // about. Both service addresses point at port 1 on loopback and are not meant to be reached.
    auto out = testing::RunProgram(BuildPath("tev-agent"), {},
                                   {{"PATH", "/usr/bin:/bin"},
                                    {"TEV_URL", "http://127.0.0.1:1"},
                                    {"TEV_USERNAME", "a@b.c"},
                                    {"TEV_PASSWORD", "pw"},
                                    {"OPENAI_API_KEY", "k"},
                                    {"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"},
                                    {"TEV_METRICS_ADDR", value}});
    EXPECT_EQ(out.status, 1) << value;
    EXPECT_NE(out.err.find("Failed to load configuration: " + want), std::string::npos) << out.err;
    // The address has to be rejected while the configuration is read, before the agent tries to
    // contact any service.
    EXPECT_EQ(out.err.find("Testing connectivity"), std::string::npos) << out.err;
  }
}

}  // namespace
}  // namespace tev
