#include "agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <regex>

#include "fake_chat.h"
#include "fake_tool_client.h"
#include "base/process.h"
#include "platform/session.h"
#include "test_util.h"

namespace tev {
namespace {

using namespace std::chrono_literals;
using testing::ChatReply;
using testing::FakeChat;
using testing::FakeToolCall;
using testing::FakeToolClient;
using testing::LogCapture;
using testing::MakeTool;
using testing::TextResult;

constexpr const char* kUser = "agent@example.com";

Config testConfig(int64_t maxIterations = 10) {
  Config c;
  c.TEVUsername = kUser;
  c.AgentName = "AI Assistant";
  c.Specialization = "general assistance";
  c.Values = "helpfulness, accuracy, and collaboration";
  c.Goals = "help teammates accomplish their goals and contribute to the team's success";
  c.MaxIterations = maxIterations;
  return c;
}

std::unique_ptr<ChatClient> testLLM(const FakeChat& chat) {
  return NewChatClient("test-key", "test-model", 0, chat.BaseURL(), 0, 0, std::chrono::milliseconds(1));
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

nlohmann::json messagesOf(const testing::ChatRequest& r) { return r.body.at("messages"); }

// Index of the first line equal to text at or after from; npos when none.
size_t lineIndex(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); i++)
    if (lines[i] == text) return i;
  return std::string::npos;
}

// ---- prompts ----

TEST(PromptTest, IdentityFillsTenPlaceholdersInOrder) {
  // With every field set to "%s" the identity is its own format.
  Config c;
  c.AgentName = c.TEVUsername = c.Specialization = c.Values = c.Goals = "%s";
  Agent formatOnly(nullptr, nullptr, c);
  const std::string format =
      "You are %s, logged into the TEV platform as %s. You ARE this user on the platform - you are not an assistant "
      "helping %s, you ARE %s yourself.\n\nYou specialize in %s. You value %s. Your primary goals are: %s.\n\nWhen "
      "you create tasks, notes, or messages on TEV, you do so as yourself (%s). You are not creating content FOR "
      "%s - you ARE %s acting on the platform.";
  EXPECT_EQ(formatOnly.agentIdentity(), format);
  EXPECT_EQ(format.size(), 358u);

  Config d = testConfig();
  d.Specialization = "SPEC";
  d.Values = "VALUES";
  d.Goals = "GOALS";
  Agent agent(nullptr, nullptr, d);
  std::string identity = agent.agentIdentity();
  EXPECT_EQ(identity.rfind("You are AI Assistant, logged into the TEV platform as agent@example.com. ", 0), 0u)
      << identity;
  EXPECT_NE(identity.find("you are not an assistant helping AI Assistant, you ARE AI Assistant yourself."),
            std::string::npos);
  EXPECT_NE(identity.find("You specialize in SPEC. You value VALUES. Your primary goals are: GOALS."),
            std::string::npos);
  const std::string ending =
      "(AI Assistant). You are not creating content FOR AI Assistant - you ARE AI Assistant acting on the platform.";
  ASSERT_GE(identity.size(), ending.size());
  EXPECT_EQ(identity.substr(identity.size() - ending.size()), ending);
  size_t names = 0;
  for (size_t at = identity.find("AI Assistant"); at != std::string::npos; at = identity.find("AI Assistant", at + 1))
    names++;
  EXPECT_EQ(names, 6u);
}

TEST(PromptTest, ValuesAreCopiedVerbatim) {
  Config c = testConfig();
  c.AgentName = "Bot %d %s 100%";
  c.TEVUsername = "%n@example.com";
  Agent agent(nullptr, nullptr, c);
  std::string identity = agent.agentIdentity();
  EXPECT_EQ(identity.rfind("You are Bot %d %s 100%, logged into the TEV platform as %n@example.com.", 0), 0u)
      << identity;
  EXPECT_NE(identity.find("(Bot %d %s 100%). You are not creating content FOR Bot %d %s 100% - you ARE Bot %d %s "
                          "100% acting on the platform."),
            std::string::npos);
}

TEST(PromptTest, EventPromptKindAndData) {
  Agent agent(nullptr, nullptr, testConfig());
  struct Case {
    std::string uri, data, kind, shownData;
  } cases[] = {
      {"tev://tasks/taskCreated", R"({"id":"1"})", "task created", R"({"id":"1"})"},
      {"tev://tasks/taskUpdated", "{}", "task updated", "{}"},
      {"tev://tasks/taskDeleted", "", "task deleted", "{}"},
      {"tev://messages/messageAdded", "not json at all %s", "message added", "not json at all %s"},
      {"tev://x/taskUpdated/messageAdded", "", "task updated", "{}"},
      {"tev://x/messageAdded/taskDeleted", "", "task deleted", "{}"},
      {"tev://tasks/TaskCreated", "", "unknown", "{}"},
      {"", "", "unknown", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(agent.buildEventPrompt(c.uri, c.data),
              "A " + c.kind + " event was received.\n\nEvent URI: " + c.uri + "\nEvent Data: " + c.shownData +
                  "\n\nPlease process this event appropriately. You can use the available tools to query for more "
                  "information or take actions.");
  }
  // The format itself (three placeholders) is 175 bytes.
  EXPECT_EQ(agent.buildEventPrompt("%s", "%s").size() - std::string("unknown").size() + 2, 175u);
}

TEST(PromptTest, SystemPromptStartsWithDateAndIdentityThenFixedSections) {
  Agent agent(nullptr, nullptr, testConfig());
  std::string before = today();
  std::string prompt = agent.getSystemPrompt();
  std::string after = today();
  std::string head = "Today is " + before + ".\n\n" + agent.agentIdentity() + "\n\n";
  std::string headAfter = "Today is " + after + ".\n\n" + agent.agentIdentity() + "\n\n";
  ASSERT_TRUE(prompt.rfind(head, 0) == 0 || prompt.rfind(headAfter, 0) == 0) << prompt.substr(0, 200);
  EXPECT_TRUE(std::regex_search(prompt.substr(0, 22), std::regex(R"(^Today is \d{4}-\d{2}-\d{2}\.\n\n)")));

  const char* inOrder[] = {
      "## Primary Interaction Mode",
      "**Important:**",
      "## Available Tools",
      "`introspect`",
      "`query`",
      "`mutate`",
      "**Always introspect first** if you're unsure about available fields or types.",
      "## Response Guidelines",
      "keep each reply ≤ 3 paragraphs (≈150 words) unless a longer code block is required",
      "Advanced note",
      "## Creating Content on TEV",
      "### Create a Task",
      "```graphql",
      R"(createTask(input: {title: "Task title", content: "Description", createdById: "YOUR_ID", priority: "high"}))",
      "assigneeId",
      "### Create a Note",
      R"(createNote(input: {title: "Note title", content: "Content", userId: "YOUR_ID", serviceId: "SERVICE_ID"}))",
      "### Create a Message",
      R"(receivers: ["USER_ID_1", "USER_ID_2"])",
      "sentAt",
      "### Update Operations",
      R"(updateTask(id: "TASK_ID", input: {statusId: "NEW_STATUS_ID"}))",
      "### Delete Operations",
      R"(deleteTask(id: "TASK_ID"))",
      "## Discovering More Operations",
      R"(typeName: "Mutation")",
      R"(typeName: "NewTask")",
      R"(typeName: "UpdateTaskInput")",
      "## When to Use Tools",
      "- **Use tools** when: ",
  };
  size_t at = head.size();
  for (const char* fragment : inOrder) {
    SCOPED_TRACE(fragment);
    size_t found = prompt.find(fragment, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  const std::string tail = "; the action affects the platform state";
  ASSERT_GE(prompt.size(), tail.size());
  EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '`') % 2, 0);

  // Size of the format: the prompt minus the date and identity, plus their two placeholders.
  size_t formatSize = prompt.size() - before.size() - agent.agentIdentity().size() + 4;
  EXPECT_EQ(formatSize, 3276u);
}

// ---- helpers ----

TEST(AgentHelpersTest, TruncateCountsBytes) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3..."},
      {std::string(200, 'x'), 200, std::string(200, 'x')},
      {std::string(201, 'x'), 200, std::string(200, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(truncate(c.in, c.max), c.out);
  }
}

TEST(AgentHelpersTest, ToolResultCutAtTheLimitWithAMarker) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"at the limit", std::string(8, 'x'), 8, std::string(8, 'x')},
      {"one past", std::string(9, 'x'), 8, std::string(8, 'x') + "... (1 of 9 bytes cut)"},
      {"no limit", std::string(9, 'x'), 0, std::string(9, 'x')},
      {"never half a character", "abcdefg\xC3\xA9", 8, "abcdefg... (2 of 9 bytes cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutToolResult(c.in, c.limit), c.out);
  }
}

TEST(AgentHelpersTest, ExtractTextJoinsTextBlocksOnly) {
  struct Case {
    const char* name;
    std::vector<ContentBlock> content;
    std::string want;
  } cases[] = {
      {"no blocks", {}, ""},
      {"text blocks only, empty ones kept",
       {{"image", "ignored"}, {"text", "a"}, {"resource", "x"}, {"text", ""}, {"text", "b"}},
       "a\n\nb"},
      {"one text block among others", {{"image", "ignored"}, {"text", "only"}, {"resource", "x"}}, "only"},
      {"no text block", {{"image", "ignored"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallToolResult r;
    r.Content = c.content;
    EXPECT_EQ(extractTextFromResult(r), c.want);
    EXPECT_EQ(extractTextFromResult(std::move(r)), c.want);  // the same from a result given up
  }
  EXPECT_EQ(toolNames({MakeTool("q"), MakeTool("s.t")}), (std::vector<std::string>{"q", "s.t"}));
}

// A megabyte of tool result was copied on its way into the tool message.
TEST(AgentHelpersTest, ALoneTextOfAResultGivenUpIsMovedNotCopied) {
  CallToolResult r = TextResult({std::string(1 << 20, 'x')});
  r.Content.insert(r.Content.begin(), ContentBlock{"image", "data"});
  const char* storage = r.Content[1].Text.data();
  std::string text = extractTextFromResult(std::move(r));
  EXPECT_EQ(text, std::string(1 << 20, 'x'));
  EXPECT_EQ(text.data(), storage);
}

// ---- model-facing names ----

bool fitsModel(const std::string& s) {
  static const std::regex pattern("^[a-zA-Z0-9_-]{1,64}$");
  return std::regex_match(s, pattern);
}

TEST(ModelToolNamesTest, EveryNameFitsAndIsUniqueAndStable) {
  const std::string long64(64, 'a');
  const std::string long65(65, 'b');
  const std::string dotted70 = "server." + std::string(63, 'c');
  struct Case {
    std::string label;
    std::vector<std::string> in;
    std::vector<std::string> out;  // empty entry: check the shape only
  } cases[] = {
      {"fitting names kept", {"introspect", "query", "mutate", "a-b_C9"}, {"introspect", "query", "mutate", "a-b_C9"}},
      {"dots become underscores", {"mem.create_entities", "fs.read.file"}, {"mem_create_entities", "fs_read_file"}},
      {"other characters too", {"a b/c:d", "srv.\xC3\xBC"}, {"a_b_c_d", "srv__"}},
      {"64 kept", {long64}, {long64}},
      {"65 shortened", {long65}, {""}},
      {"long with dot", {dotted70}, {""}},
      {"collision with a fitting name", {"a.b", "a_b"}, {"a_b_8bf50c", "a_b"}},
      {"fitting name listed later still wins", {"a_b", "a.b"}, {"a_b", "a_b_8bf50c"}},
      {"two refused names sharing a form", {"a.b", "a:b"}, {"a_b_8bf50c", "a_b_bd8540"}},
      {"same listed name twice", {"x.y", "x.y"}, {"x_y", "x_y"}},
      {"empty name", {""}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> out = ModelToolNames(c.in);
    ASSERT_EQ(out.size(), c.in.size());
    EXPECT_EQ(ModelToolNames(c.in), out);
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_TRUE(fitsModel(out[i])) << out[i];
      if (!c.out[i].empty()) {
        EXPECT_EQ(out[i], c.out[i]);
      }
      for (size_t j = 0; j < out.size(); j++) {
        if (c.in[i] != c.in[j]) {
          EXPECT_NE(out[i], out[j]) << c.in[i] << " vs " << c.in[j];
        }
      }
    }
  }

  std::vector<std::string> shortened = ModelToolNames({long65, dotted70});
  EXPECT_EQ(shortened[0].size(), 64u);
  EXPECT_EQ(shortened[0].substr(0, 57), long65.substr(0, 57));
  EXPECT_EQ(shortened[1].size(), 64u);
  EXPECT_EQ(shortened[1].substr(0, 7), "server_");
  EXPECT_EQ(ModelToolNames({""})[0].size(), 7u);

  // A name does not depend on its neighbours' order.
  auto forward = ModelToolNames({"a.b", "a:b", "q.r"});
  auto backward = ModelToolNames({"q.r", "a:b", "a.b"});
  EXPECT_EQ(forward[0], backward[2]);
  EXPECT_EQ(forward[1], backward[1]);
  EXPECT_EQ(forward[2], backward[0]);
}

// ---- the tool-calling loop ----

FakeToolCall call(std::string id, std::string name, std::string args) {
  return FakeToolCall{std::move(id), std::move(name), std::move(args)};
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = std::make_shared<FakeToolClient>(
        "srv", [](const std::string& name, const json& args) -> Result<CallToolResult> {
          if (name == "fail") return Error("boom");
          if (name == "texts") return args.contains("one") ? TextResult({"only"}, true) : TextResult({"a", "b"}, true);
          if (name == "mixed") {
            CallToolResult r = TextResult({"a", "b"});
            r.Content.insert(r.Content.begin() + 1, ContentBlock{"image", "data"});
            return r;
          }
          if (name == "none") return CallToolResult{};
          if (name == "sized") return TextResult({std::string(static_cast<size_t>(args.at("n").get<double>()), 'x')});
          return TextResult({"ok:" + name});
        });
    router.RegisterExternal("srv", tools,
                            {MakeTool("a", {{"x", "number"}}), MakeTool("b"), MakeTool("fail"), MakeTool("texts"),
                             MakeTool("mixed"), MakeTool("none"), MakeTool("sized", {{"n", "number"}})});
    agent = makeAgent(10);
  }

  std::unique_ptr<Agent> makeAgent(int64_t maxIterations) {
    auto a = std::make_unique<Agent>(llm.get(), &router, testConfig(maxIterations));
    EXPECT_TRUE(a->Initialize().ok());
    return a;
  }

  Status run(Agent& a) { return a.ProcessEvent(CancelToken(), "tev://tasks/taskCreated", R"({"id":"7"})"); }

  LogCapture logs;
  FakeChat chat;
  std::unique_ptr<ChatClient> llm = testLLM(chat);
  ToolRouter router{nullptr};
  std::shared_ptr<FakeToolClient> tools;
  std::unique_ptr<Agent> agent;
};

TEST_F(LoopTest, InitializeOffersModelFacingNamesAndLogsListedOnes) {
  EXPECT_TRUE(logs.Contains("Discovered 7 MCP tools: [srv.a srv.b srv.fail srv.texts srv.mixed srv.none srv.sized]"));
  std::vector<std::string> offered;
  for (const auto& t : agent->tools()) offered.push_back(t.Name);
  EXPECT_EQ(offered, (std::vector<std::string>{"srv_a", "srv_b", "srv_fail", "srv_texts", "srv_mixed", "srv_none",
                                               "srv_sized"}));

  ASSERT_TRUE(run(*agent).ok());
  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0].body;
  ASSERT_EQ(body.at("tools").size(), 7u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "srv_a");
  const auto& messages = messagesOf(requests[0]);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"].get<std::string>().rfind("Today is ", 0), 0u);
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(messages[1]["content"], agent->buildEventPrompt("tev://tasks/taskCreated", R"({"id":"7"})"));
  // An empty final answer ends the event without a line.
  EXPECT_FALSE(logs.Contains("Agent response"));
}

// The system message is encoded once a day and shared by the events of that day:
// each event's first message must still be the prompt itself, whole.
TEST_F(LoopTest, EveryEventStartsWithTheSystemPromptOfItsDay) {
  chat.Push(ChatReply::Calls({call("c1", "srv_a", R"({"x":1})")}));
  chat.Push(ChatReply::Text("first"));
  chat.Push(ChatReply::Text("second"));
  std::string before = agent->getSystemPrompt();
  ASSERT_TRUE(run(*agent).ok());
  ASSERT_TRUE(run(*agent).ok());
  std::string after = agent->getSystemPrompt();
  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE(i);
    const auto& messages = messagesOf(requests[i]);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    std::string prompt = messages[0]["content"].get<std::string>();
    EXPECT_TRUE(prompt == before || prompt == after) << prompt.substr(0, 40);
    EXPECT_EQ(messages[1]["role"], "user");
  }
  // The second event starts afresh: its conversation holds nothing of the first.
  EXPECT_EQ(messagesOf(requests[1]).size(), 4u);
  EXPECT_EQ(messagesOf(requests[2]).size(), 2u);
}

TEST_F(LoopTest, ToolListRebuiltWhileAnEventIsInsideAModelCallTakesEffectAtTheNextCall) {
  chat.Push(ChatReply::Calls({call("c1", "srv_a", R"({"x":1})")}).Held());
  chat.Push(ChatReply::Text("done"));
  auto event = std::async(std::launch::async, [&] { return run(*agent); });
  ASSERT_TRUE(chat.WaitForHeld(1));
  // A resumed platform session swaps its tools in while the worker waits on the model.
  router.ReplacePlatform(nullptr, {MakeTool("mutate")});
  agent->RefreshTools();
  chat.Release();
  ASSERT_TRUE(event.get().ok());

  EXPECT_TRUE(logs.Contains(
      "Discovered 8 MCP tools: [srv.a srv.b srv.fail srv.texts srv.mixed srv.none srv.sized mutate]"));
  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.at("tools").size(), 7u);
  ASSERT_EQ(requests[1].body.at("tools").size(), 8u);
  EXPECT_EQ(requests[1].body["tools"][7]["function"]["name"], "mutate");
  ASSERT_EQ(tools->Calls().size(), 1u);
  EXPECT_EQ(tools->Calls()[0].name, "a");
}

TEST_F(LoopTest, ThreeCallsWithTheSecondFailingAllAnsweredInOrder) {
  chat.Push(ChatReply::Calls({call("c1", "srv_a", R"({"x":1})"), call("c2", "srv_fail", "{}"),
                              call("c3", "srv_b", R"({"s":"v","n":[1,2.5,{"k":true}],"z":null})")}));
  chat.Push(ChatReply::Text("done"));
  ASSERT_TRUE(run(*agent).ok());

  auto calls = tools->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "a");
  EXPECT_EQ(calls[0].arguments, (json{{"x", 1.0}}));
  EXPECT_EQ(calls[1].name, "fail");
  EXPECT_EQ(calls[2].name, "b");

  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& messages = messagesOf(requests[1]);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[2]["role"], "assistant");
  ASSERT_EQ(messages[2]["tool_calls"].size(), 3u);
  EXPECT_EQ(messages[2]["tool_calls"][1]["function"]["name"], "srv_fail");
  struct Expected {
    const char* id;
    const char* content;
  } expected[] = {{"c1", "ok:a"}, {"c2", "Error: boom"}, {"c3", "ok:b"}};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[3 + i]["role"], "tool");
    EXPECT_EQ(messages[3 + i]["tool_call_id"], expected[i].id);
    EXPECT_EQ(messages[3 + i]["content"], expected[i].content);
  }

  auto lines = logs.Lines();
  size_t at = 0;
  for (const char* line : {"Processing 3 tool call(s)", "Calling tool: srv.a with args: map[x:1]", "Tool result: ok:a",
                           "Calling tool: srv.fail with args: map[]", "Tool call failed: boom",
                           "Calling tool: srv.b with args: map[n:[1 2.5 map[k:true]] s:v z:<nil>]",
                           "Tool result: ok:b", "Agent response: done"}) {
    SCOPED_TRACE(line);
    at = lineIndex(lines, line, at);
    ASSERT_NE(at, std::string::npos);
  }
  EXPECT_EQ(logs.Count("Tool result: Error"), 0u);
}

TEST_F(LoopTest, ToolResultTextsInTheMessageAndTheLogLine) {
  struct Case {
    std::string label, tool, args, message, logged;
  } cases[] = {
      {"tool error with two blocks", "srv_texts", "{}", "Tool error: a\nb", "Tool result: Tool error: a\\nb"},
      {"tool error with one block", "srv_texts", R"({"one":true})", "Tool error: only",
       "Tool result: Tool error: only"},
      {"other blocks skipped", "srv_mixed", "{}", "a\nb", "Tool result: a\\nb"},
      {"no text blocks", "srv_none", "{}", "", "Tool result: "},
      {"200 bytes logged whole", "srv_sized", R"({"n":200})", std::string(200, 'x'),
       "Tool result: " + std::string(200, 'x')},
      {"201 bytes logged cut", "srv_sized", R"({"n":201})", std::string(201, 'x'),
       "Tool result: " + std::string(200, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logs.Clear();
    chat.Push(ChatReply::Calls({call("id-1", c.tool, c.args)}));
    chat.Push(ChatReply::Text(""));
    ASSERT_TRUE(run(*agent).ok());
    const auto& messages = messagesOf(chat.Requests().back());
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3]["content"], c.message);
    EXPECT_EQ(messages[3]["tool_call_id"], "id-1");
    EXPECT_EQ(logs.Count("Tool result: "), 1u);
    EXPECT_NE(lineIndex(logs.Lines(), c.logged), std::string::npos);
  }
}

// A 50 MB tool error went whole into the next model request.
TEST_F(LoopTest, ToolResultsHandedToTheModelAreCutAtTheSetting) {
  Config cfg = testConfig(10);
  cfg.MaxToolResultBytes = 100;
  Agent cut(llm.get(), &router, cfg);
  ASSERT_TRUE(cut.Initialize().ok());
  chat.Push(ChatReply::Calls({call("fits", "srv_sized", R"({"n":100})"), call("over", "srv_sized", R"({"n":5000})")}));
  chat.Push(ChatReply::Text(""));
  ASSERT_TRUE(cut.ProcessEvent(CancelToken(), "tev://tasks/taskCreated", "{}").ok());
  const auto& messages = messagesOf(chat.Requests().back());
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3]["content"], std::string(100, 'x'));
  EXPECT_EQ(messages[4]["content"], std::string(100, 'x') + "... (4900 of 5000 bytes cut)");
}

TEST_F(LoopTest, IterationLimit) {
  struct Case {
    int64_t maxIterations;
    size_t modelCalls;
    size_t toolCalls;
  } cases[] = {{1, 1, 1}, {0, 0, 0}, {-1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxIterations);
    auto limited = makeAgent(c.maxIterations);
    size_t requestsBefore = chat.RequestCount();
    size_t callsBefore = tools->Calls().size();
    chat.SetDefault(ChatReply::Calls({call("loop", "srv_a", "{}")}));
    Status result = run(*limited);
    chat.SetDefault(ChatReply::Text(""));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "max iterations reached");
    EXPECT_EQ(chat.RequestCount() - requestsBefore, c.modelCalls);
    EXPECT_EQ(tools->Calls().size() - callsBefore, c.toolCalls);
  }
}

TEST_F(LoopTest, ArgumentsThatAreNullOrDoNotParse) {
  chat.Push(ChatReply::Calls(
      {call("n", "srv_a", "null"), call("bad", "srv_b", "{bad"), call("empty", "srv_b", ""), call("ok", "srv_b", "{}")}));
  chat.Push(ChatReply::Text(""));
  ASSERT_TRUE(run(*agent).ok());

  auto calls = tools->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "a");
  EXPECT_TRUE(calls[0].arguments.is_null());
  // An empty text is a call without arguments, not a failure.
  EXPECT_EQ(calls[1].name, "b");
  EXPECT_TRUE(calls[1].arguments.is_null());
  EXPECT_EQ(calls[2].arguments, json::object());
  EXPECT_TRUE(logs.Contains("Calling tool: srv.a with args: map[]"));
  EXPECT_EQ(logs.Count("Failed to parse tool call: failed to parse tool arguments: "), 1u);

  const auto& messages = messagesOf(chat.Requests().back());
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[3]["content"], "ok:a");
  std::string content = messages[4]["content"];
  EXPECT_EQ(content.rfind("Error parsing tool arguments: failed to parse tool arguments: ", 0), 0u) << content;
  EXPECT_EQ(messages[5]["tool_call_id"], "empty");
  EXPECT_EQ(messages[5]["content"], "ok:b");
  EXPECT_EQ(messages[6]["content"], "ok:b");
}

TEST_F(LoopTest, ContentBesideToolCallsStaysInTheConversationWithoutALine) {
  chat.Push(ChatReply::Calls({call("c1", "srv_b", "{}")}, "let me check"));
  chat.Push(ChatReply::Calls({call("c2", "srv_b", "{}")}));
  chat.Push(ChatReply::Text("all done"));
  ASSERT_TRUE(run(*agent).ok());

  EXPECT_EQ(logs.Count("Agent response: "), 1u);
  EXPECT_TRUE(logs.Contains("Agent response: all done"));
  EXPECT_FALSE(logs.Contains("let me check"));
  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& messages = messagesOf(requests[2]);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[2]["content"], "let me check");
  EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(messages[4]["tool_calls"][0]["id"], "c2");
  EXPECT_EQ(messages[5]["tool_call_id"], "c2");
}

TEST_F(LoopTest, ModelFailureEndsTheEventWithLLMError) {
  chat.Push(ChatReply::Http(401, R"({"error":{"message":"Incorrect API key provided"}})"));
  Status result = run(*agent);
  ASSERT_FALSE(result.ok());
  const std::string& text = result.error().message();
  EXPECT_EQ(text.rfind("LLM error: ", 0), 0u) << text;
  EXPECT_NE(text.find("401"), std::string::npos) << text;
  EXPECT_NE(text.find("Incorrect API key provided"), std::string::npos) << text;
  EXPECT_TRUE(tools->Calls().empty());
}

// The public service refuses dotted function names and array parameters without
// "items"; external tools have both.
TEST(StrictServiceTest, RefusesWhatThePublicServiceRefuses) {
  FakeChat chat;
  chat.SetStrict(true);
  auto llm = testLLM(chat);
  auto tool = [](std::string name, json params) {
    FunctionTool t;
    t.Name = std::move(name);
    t.Parameters = std::move(params);
    return t;
  };
  ChatMessage user;
  user.Role = "user";
  user.Content = "hi";
  ChatMessage orphan;
  orphan.Role = "tool";
  orphan.Content = "x";
  orphan.ToolCallID = "nobody";
  json plain = {{"type", "object"}, {"properties", json::object()}};
  json arrayNoItems = {{"type", "object"}, {"properties", {{"list", {{"type", "array"}}}}}};
  json arrayItems = {{"type", "object"}, {"properties", {{"list", {{"type", "array"}, {"items", json::object()}}}}}};
  struct Case {
    std::string label;
    std::vector<ChatMessage> messages;
    std::vector<FunctionTool> tools;
    std::string error;  // empty: accepted
  } cases[] = {
      {"dotted name", {user}, {tool("ok", plain), tool("mem.create", plain)}, "Invalid 'tools[1].function.name': string does not match pattern."},
      {"name of 65", {user}, {tool(std::string(65, 'n'), plain)}, "string does not match pattern"},
      {"array without items", {user}, {tool("mem_create", arrayNoItems)}, "array schema missing items"},
      {"tool message answering nothing", {user, orphan}, {}, "must be a response to a preceeding message"},
      {"accepted", {user}, {tool("mem_create", arrayItems), tool(std::string(64, 'n'), plain)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = llm->Chat(CancelToken(), c.messages, c.tools);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.error().message();
      continue;
    }
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().message().find("400"), std::string::npos) << reply.error().message();
    EXPECT_NE(reply.error().message().find(c.error), std::string::npos) << reply.error().message();
  }
}

TEST(StrictServiceTest, AcceptsExternalToolsAndRoutesModelNamesBack) {
  LogCapture logs;
  FakeChat chat;
  chat.SetStrict(true);
  auto llm = testLLM(chat);
  ToolRouter router(nullptr);
  auto memory = std::make_shared<FakeToolClient>("memory");
  auto files = std::make_shared<FakeToolClient>("files");
  router.RegisterExternal("memory", memory,
                          {MakeTool("create_entities", {{"entities", "array"}}), MakeTool("read_graph")});
  router.RegisterExternal("files", files, {MakeTool("read.file", {{"path", "string"}, {"opts", "object"}})});
  Agent agent(llm.get(), &router, testConfig());
  ASSERT_TRUE(agent.Initialize().ok());
  EXPECT_TRUE(logs.Contains("Discovered 3 MCP tools: [memory.create_entities memory.read_graph files.read.file]"));

  chat.Push(ChatReply::Calls({call("c1", "memory_create_entities", R"({"entities":[{"name":"x"}]})"),
                              call("c2", "files_read_file", R"({"path":"/tmp/a"})")}));
  chat.Push(ChatReply::Text("stored"));
  Status result = agent.ProcessEvent(CancelToken(), "tev://messages/messageAdded", "{}");
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(chat.RequestCount(), 2u);

  auto memoryCalls = memory->Calls();
  ASSERT_EQ(memoryCalls.size(), 1u);
  EXPECT_EQ(memoryCalls[0].name, "create_entities");
  EXPECT_EQ(memoryCalls[0].arguments, json::parse(R"({"entities":[{"name":"x"}]})"));
  auto fileCalls = files->Calls();
  ASSERT_EQ(fileCalls.size(), 1u);
  EXPECT_EQ(fileCalls[0].name, "read.file");
  EXPECT_TRUE(logs.Contains("Calling tool: memory.create_entities with args: map[entities:[map[name:x]]]"));
  EXPECT_TRUE(logs.Contains("Calling tool: files.read.file with args: map[path:/tmp/a]"));
  EXPECT_TRUE(logs.Contains("Agent response: stored"));
  const auto& messages = messagesOf(chat.Requests()[1]);
  EXPECT_EQ(messages[3]["content"], "memory:create_entities");
  EXPECT_EQ(messages[4]["content"], "files:read.file");
}

// ---- queues and the worker ----

class QueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<Agent> makeAgent(int64_t capacity) {
    auto a = std::make_unique<Agent>(llm.get(), &router, testConfig());
    EXPECT_TRUE(a->Initialize().ok());
    a->SetupQueues(capacity);
    return a;
  }

  // Waits until n lines containing fragment were logged.
  bool waitCount(const std::string& fragment, size_t n) {
    return testing::Eventually([&] { return logs.Count(fragment) >= n; });
  }

  LogCapture logs;
  FakeChat chat;
  std::unique_ptr<ChatClient> llm = testLLM(chat);
  ToolRouter router{nullptr};
  CancelToken root;
};

TEST_F(QueueTest, ClassifiesByWordsInTheURI) {
  struct Case {
    std::string uri, queue;
  } cases[] = {
      {"tev://tasks/taskCreated", "task"},
      {"tev://tasks/taskUpdated", "task"},
      {"tev://tasks/taskDeleted", "task"},
      {"tev://messages/messageAdded", "message"},
      {"tev://x/messageAdded/taskUpdated", "task"},
      {"tev://tasks/TaskCreated", "task"},
      {"tev://services/changed%d", "task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto agent = makeAgent(5);
    agent->QueueEvent(c.uri, "{}");
    EXPECT_EQ(logs.Lines().back(), "Queued event in " + c.queue + " queue: " + c.uri + " (queue size: 1)");
    EXPECT_EQ(agent->taskQueue()->Len(), c.queue == "task" ? 1u : 0u);
    EXPECT_EQ(agent->messageQueue()->Len(), c.queue == "message" ? 1u : 0u);
  }
}

TEST_F(QueueTest, FullTaskQueueDropsWhileTheMessageQueueStillAccepts) {
  auto agent = makeAgent(3);
  chat.Push(ChatReply::Text("").Held());
  agent->Start(root);
  agent->QueueEvent("tev://tasks/taskCreated/busy", "");
  ASSERT_TRUE(chat.WaitForHeld(1));
  EXPECT_TRUE(logs.Contains("Processing task event: tev://tasks/taskCreated/busy"));

  for (int i = 1; i <= 4; i++) agent->QueueEvent("tev://tasks/taskUpdated/" + std::to_string(i), "");
  agent->QueueEvent("tev://messages/messageAdded/1", "");
  auto lines = logs.Lines();
  for (const std::string& line :
       {std::string("Queued event in task queue: tev://tasks/taskUpdated/1 (queue size: 1)"),
        std::string("Queued event in task queue: tev://tasks/taskUpdated/3 (queue size: 3)"),
        std::string("Warning: task queue is full, dropping event: tev://tasks/taskUpdated/4"),
        std::string("Queued event in message queue: tev://messages/messageAdded/1 (queue size: 1)")}) {
    EXPECT_NE(lineIndex(lines, line), std::string::npos) << line;
  }

  chat.Release();
  ASSERT_TRUE(waitCount("Processing pending ", 4));
  ASSERT_TRUE(chat.WaitForRequests(5));
  agent->Stop();
  EXPECT_FALSE(logs.Contains("taskUpdated/4 ("));
  EXPECT_EQ(chat.RequestCount(), 5u);
}

TEST_F(QueueTest, CapacityZeroAcceptsOnlyAHandOverToTheIdleWorker) {
  auto agent = makeAgent(0);
  chat.Push(ChatReply::Text("").Held());
  agent->Start(root);
  const std::string uri = "tev://tasks/taskCreated/0";
  // Until the worker waits, offers are dropped; the first accepted one is handed over.
  ASSERT_TRUE(testing::Eventually([&] {
    agent->QueueEvent(uri, "");
    return logs.Contains("Queued event in task queue: " + uri);
  }));
  EXPECT_NE(lineIndex(logs.Lines(), "Queued event in task queue: " + uri + " (queue size: 0)"), std::string::npos);
  ASSERT_TRUE(chat.WaitForHeld(1));

  agent->QueueEvent("tev://tasks/taskDeleted/1", "");
  agent->QueueEvent("tev://messages/messageAdded/2", "");
  EXPECT_TRUE(logs.Contains("Warning: task queue is full, dropping event: tev://tasks/taskDeleted/1"));
  EXPECT_TRUE(logs.Contains("Warning: message queue is full, dropping event: tev://messages/messageAdded/2"));
  chat.Release();
  agent->Stop();
  EXPECT_EQ(chat.RequestCount(), 1u);
  EXPECT_FALSE(logs.Contains("Processing pending"));
}

// The idle worker waits on both queues at once, but it can take only one event.
TEST_F(QueueTest, CapacityZeroTaskAndMessageOfferedBackToBackWhileTheWorkerWaits) {
  auto agent = makeAgent(0);
  chat.Push(ChatReply::Text("").Held());
  agent->Start(root);
  ASSERT_TRUE(testing::Eventually([&] {
    return agent->taskQueue()->Channel().Receivers() == 1 && agent->messageQueue()->Channel().Receivers() == 1;
  }));
  agent->QueueEvent("tev://tasks/taskCreated/1", "");
  agent->QueueEvent("tev://messages/messageAdded/2", "");
  EXPECT_TRUE(logs.Contains("Queued event in task queue: tev://tasks/taskCreated/1 (queue size: 0)"));
  EXPECT_TRUE(logs.Contains("Warning: message queue is full, dropping event: tev://messages/messageAdded/2"));
  ASSERT_TRUE(chat.WaitForHeld(1));
  chat.Release();
  agent->Stop();
  EXPECT_EQ(chat.RequestCount(), 1u);
  EXPECT_FALSE(logs.Contains("messageAdded/2 ("));
}

TEST_F(QueueTest, PendingEventsDrainEachQueueInOrderAndErrorsDoNotStopTheWorker) {
  auto agent = makeAgent(10);
  const std::string refused = R"({"error":{"message":"bad request"}})";
  chat.Push(ChatReply::Http(400, refused).Held());
  chat.SetDefault(ChatReply::Http(400, refused));
  agent->Start(root);
  agent->QueueEvent("tev://tasks/taskCreated/busy", "");
  ASSERT_TRUE(chat.WaitForHeld(1));

  for (const char* uri : {"tev://tasks/taskCreated/t1", "tev://tasks/taskCreated/t2", "tev://tasks/taskCreated/t3",
                          "tev://messages/messageAdded/m1", "tev://messages/messageAdded/m2"})
    agent->QueueEvent(uri, "");
  EXPECT_TRUE(logs.Contains("Queued event in task queue: tev://tasks/taskCreated/t3 (queue size: 3)"));
  EXPECT_TRUE(logs.Contains("Queued event in message queue: tev://messages/messageAdded/m2 (queue size: 2)"));

  chat.Release();
  ASSERT_TRUE(waitCount("Error processing pending event ", 5));
  agent->Stop();

  auto lines = logs.Lines();
  size_t busyError = lineIndex(lines, "Error processing event tev://tasks/taskCreated/busy: LLM error: "
                                      "failed to create chat completion: error, status code: 400, status: 400 Bad "
                                      "Request, message: bad request");
  EXPECT_NE(busyError, std::string::npos);
  struct Expected {
    std::vector<std::string> inOrder;
  } perQueue[] = {
      {{"Processing pending task event: tev://tasks/taskCreated/t1 (remaining: 2)",
        "Processing pending task event: tev://tasks/taskCreated/t2 (remaining: 1)",
        "Processing pending task event: tev://tasks/taskCreated/t3 (remaining: 0)"}},
      {{"Processing pending message event: tev://messages/messageAdded/m1 (remaining: 1)",
        "Processing pending message event: tev://messages/messageAdded/m2 (remaining: 0)"}},
  };
  for (const auto& q : perQueue) {
    size_t at = busyError;
    for (const auto& line : q.inOrder) {
      SCOPED_TRACE(line);
      at = lineIndex(lines, line, at);
      ASSERT_NE(at, std::string::npos);
    }
  }
  EXPECT_EQ(logs.Count("Processing pending "), 5u);
  EXPECT_EQ(logs.Count("Error processing pending event tev://messages/messageAdded/m2: LLM error: "), 1u);
  EXPECT_EQ(chat.RequestCount(), 6u);
}

// After a large event the freed memory stayed resident for good: the worker
// gives it back once idle, after an event of kLargeEventBytes or more only.
// Here it does so at once, so that a stopped worker has done it or never will.
TEST_F(QueueTest, MemoryIsGivenBackWhenIdleAfterALargeEvent) {
  auto tools = std::make_shared<FakeToolClient>("srv", [](const std::string&, const json& args) -> Result<CallToolResult> {
    return TextResult({std::string(static_cast<size_t>(args.at("n").get<double>()), 'x')});
  });
  router.RegisterExternal("srv", tools, {MakeTool("sized", {{"n", "number"}})});
  struct Case {
    const char* name;
    std::vector<ChatReply> replies;
    uint64_t releases;
  } cases[] = {
      {"a small event", {ChatReply::Text("done")}, 0},
      {"a model reply just under the bound", {ChatReply::Text(std::string(kLargeEventBytes - 1, 'r'))}, 0},
      {"a model reply at the bound", {ChatReply::Text(std::string(kLargeEventBytes, 'r'))}, 1},
      {"a tool result of a megabyte",
       {ChatReply::Calls({call("c1", "srv_sized", R"({"n":1048576})")}), ChatReply::Text("done")}, 1},
      {"a small tool result", {ChatReply::Calls({call("c1", "srv_sized", R"({"n":100})")}), ChatReply::Text("done")},
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    for (auto& reply : c.replies) chat.Push(std::move(reply));
    auto agent = std::make_unique<Agent>(llm.get(), &router, testConfig(), 0ms);
    ASSERT_TRUE(agent->Initialize().ok());
    agent->SetupQueues(5);
    uint64_t before = FreeMemoryReleases();
    agent->Start(root);
    agent->QueueEvent("tev://tasks/taskCreated/1", "{}");
    ASSERT_TRUE(waitCount("Agent response: ", 1));
    // Once stopped, the worker has been idle after the event, or never will be.
    agent->Stop();
    EXPECT_EQ(FreeMemoryReleases() - before, c.releases);
  }
}

TEST_F(QueueTest, MemoryIsGivenBackAfterTheIdleDelay) {
  auto agent = std::make_unique<Agent>(llm.get(), &router, testConfig(), 5ms);
  ASSERT_TRUE(agent->Initialize().ok());
  agent->SetupQueues(5);
  chat.Push(ChatReply::Text(std::string(kLargeEventBytes, 'r')));
  uint64_t before = FreeMemoryReleases();
  agent->Start(root);
  agent->QueueEvent("tev://tasks/taskCreated/1", "{}");
  ASSERT_TRUE(waitCount("Agent response: ", 1));
  EXPECT_TRUE(testing::Eventually([&] { return FreeMemoryReleases() - before == 1; }));
  agent->Stop();
  EXPECT_EQ(FreeMemoryReleases() - before, 1u) << "once per large event";
}

// The idle worker waits on the notification queue ahead of the loop's thread
// and takes the item in itself: the same lines as when the loop hands the event
// to a waiting worker, the loop never woken, and at any queue capacity.
TEST_F(QueueTest, IdleWorkerTakesInANotificationItselfWithTheLinesOfAHandOver) {
  for (int64_t capacity : {0, 5}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    logs.Clear();
    auto agent = makeAgent(capacity);
    auto notifications = std::make_shared<NotificationQueue>(16);
    Intake intake([&](std::string uri, std::string data) { agent->QueueEvent(std::move(uri), std::move(data)); });
    std::atomic<std::thread::id> takenOn{};
    agent->SetIdleIntake({[&] { return notifications; },
                          [&](StreamNotification item) {
                            takenOn = std::this_thread::get_id();
                            intake.Take(std::move(item));
                          }});
    chat.Push(ChatReply::Text("done"));
    CancelToken loopStop;
    std::optional<StreamNotification> loopGot;
    std::thread loop([&] { loopGot = Receive(*notifications, loopStop.Done()); });
    struct Joined {
      CancelToken& stop;
      std::thread& thread;
      ~Joined() {
        stop.Cancel();
        thread.join();
      }
    } joined{loopStop, loop};
    // The loop waits first, as it does from start-up on.
    ASSERT_TRUE(testing::Eventually([&] { return notifications->Receivers() == 1; }));
    agent->Start(root);
    ASSERT_TRUE(testing::Eventually([&] { return notifications->Receivers() == 2; }));
    StreamNotification item = ParseStreamNotification(
        R"({"method":"notifications/resources/updated","params":{"uri":"tev://tasks/taskCreated/7","contents":{"text":"{}"}}})");
    size_t before = chat.RequestCount();
    ASSERT_TRUE(notifications->TryPut(std::move(item)));
    ASSERT_TRUE(waitCount("Agent response: done", 1));
    agent->Stop();
    EXPECT_FALSE(loopGot.has_value()) << "the loop's thread took the item";
    EXPECT_NE(takenOn.load(), std::thread::id{});
    EXPECT_NE(takenOn.load(), std::this_thread::get_id());
    auto lines = logs.Lines();
    size_t received = lineIndex(lines, "Received event from tev://tasks/taskCreated/7");
    size_t queued = lineIndex(lines, "Queued event in task queue: tev://tasks/taskCreated/7 (queue size: 0)");
    size_t processing = lineIndex(lines, "Processing task event: tev://tasks/taskCreated/7");
    ASSERT_NE(received, std::string::npos);
    ASSERT_NE(queued, std::string::npos);
    ASSERT_NE(processing, std::string::npos);
    EXPECT_LT(received, queued);
    EXPECT_LT(queued, processing);
    EXPECT_FALSE(logs.Contains("queue is full"));
    EXPECT_EQ(chat.RequestCount(), before + 1);
  }
}

// A closed notification queue is the loop's to deal with: the idle worker
// neither spins on it nor stops taking its own events.
TEST_F(QueueTest, IdleWorkerLeavesAClosedNotificationQueueAlone) {
  auto agent = makeAgent(5);
  auto notifications = std::make_shared<NotificationQueue>(16);
  notifications->Close();
  std::atomic<int> asked{0}, taken{0};
  agent->SetIdleIntake({[&] {
                          asked++;
                          return notifications;
                        },
                        [&](StreamNotification) { taken++; }});
  agent->Start(root);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(asked.load(), 2) << "the worker spins on the closed queue";
  chat.Push(ChatReply::Text("done"));
  agent->QueueEvent("tev://tasks/taskCreated/1", "");
  ASSERT_TRUE(chat.WaitForRequests(1));
  agent->Stop();
  EXPECT_EQ(taken.load(), 0);
  EXPECT_TRUE(logs.Contains("Processing task event: tev://tasks/taskCreated/1"));
}

TEST_F(QueueTest, StopIsPromptWhenIdle) {
  {
    auto never = makeAgent(1);
    never->Stop();
    EXPECT_EQ(logs.Lines().back(), "Agent queue processor stopped");
  }
  auto agent = makeAgent(1);
  agent->Start(root);
  EXPECT_TRUE(logs.Contains("Agent queue processor started"));
  std::this_thread::sleep_for(20ms);
  auto started = std::chrono::steady_clock::now();
  agent->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(logs.Lines().back(), "Agent queue processor stopped");
  EXPECT_FALSE(logs.Contains("Discarded")) << "nothing was queued";
  EXPECT_EQ(chat.RequestCount(), 0u);
}

TEST_F(QueueTest, StopSaysHowManyQueuedEventsItDiscards) {
  auto agent = makeAgent(5);
  chat.Push(ChatReply::Text("never seen").Held());
  agent->Start(root);
  agent->QueueEvent("tev://tasks/taskCreated/busy", "");
  ASSERT_TRUE(chat.WaitForHeld(1));
  agent->QueueEvent("tev://tasks/taskCreated/1", "");
  agent->QueueEvent("tev://tasks/taskUpdated/2", "");
  agent->QueueEvent("tev://messages/messageAdded/3", "");
  agent->Stop();
  auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Discarded 3 queued event(s) at shutdown");
  EXPECT_EQ(lines.back(), "Agent queue processor stopped");
  EXPECT_EQ(chat.RequestCount(), 1u);
  EXPECT_FALSE(logs.Contains("Processing pending"));
}

TEST_F(QueueTest, CancellingTheRootEndsTheWorker) {
  auto agent = makeAgent(1);
  agent->Start(root);
  root.Cancel();
  auto stopped = std::async(std::launch::async, [&] { agent->Stop(); });
  EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
  // Events still queue afterwards; nothing takes them.
  agent->QueueEvent("tev://tasks/taskCreated/late", "");
  EXPECT_EQ(agent->taskQueue()->Len(), 1u);
}

// A model service that never answers must not hold the worker: the request runs
// out of time, is retried by the usual rules, the event ends, the next one runs.
TEST_F(QueueTest, ModelThatNeverAnswersEndsTheEventAtTheTimeLimit) {
  auto limited = NewChatClient("test-key", "test-model", 0, chat.BaseURL(), 0, 1, 1ms, 100ms);
  Agent agent(limited.get(), &router, testConfig());
  ASSERT_TRUE(agent.Initialize().ok());
  agent.SetupQueues(5);
  chat.Push(ChatReply::Text("never sent").Held());
  chat.Push(ChatReply::Text("never sent either").Held());
  chat.Push(ChatReply::Text("second event done"));
  agent.Start(root);
  agent.QueueEvent("tev://tasks/taskCreated/stalled", "");
  ASSERT_TRUE(chat.WaitForHeld(1));
  agent.QueueEvent("tev://tasks/taskCreated/next", "");
  ASSERT_TRUE(logs.WaitFor("Agent response: second event done", 10s));
  agent.Stop();

  auto lines = logs.Lines();
  EXPECT_EQ(logs.Count("LLM request failed (attempt 1/1): "), 1u);
  std::string error;
  for (const auto& line : lines)
    if (line.rfind("Error processing event tev://tasks/taskCreated/stalled: ", 0) == 0) error = line;
  EXPECT_NE(error.find("LLM error: failed to create chat completion after 2 retries: "), std::string::npos) << error;
  EXPECT_NE(error.find("timeout"), std::string::npos) << error;
  EXPECT_TRUE(logs.Contains("Processing pending task event: tev://tasks/taskCreated/next (remaining: 0)"));
  EXPECT_EQ(chat.RequestCount(), 3u);
}

TEST_F(QueueTest, StopDuringAModelCallCancelsIt) {
  auto agent = makeAgent(5);
  chat.Push(ChatReply::Text("never seen").Held());
  agent->Start(root);
  agent->QueueEvent("tev://tasks/taskCreated/1", "");
  ASSERT_TRUE(chat.WaitForHeld(1));

  auto started = std::chrono::steady_clock::now();
  agent->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  std::string error;
  for (const auto& line : logs.Lines())
    if (line.rfind("Error processing event tev://tasks/taskCreated/1: LLM error: ", 0) == 0) error = line;
  EXPECT_NE(error.find(CancelToken::kCanceled), std::string::npos) << error;
  EXPECT_FALSE(logs.Contains("never seen"));
  EXPECT_EQ(chat.RequestCount(), 1u);
}

}  // namespace
}  // namespace tev
