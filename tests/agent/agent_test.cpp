/*
 * Runs an agent against a scripted chat service and fake tool servers, then judges it by the
 * requests the model received, the calls the tools received and the lines logged. A test first
 * queues the model's replies, then either hands one event to ProcessEvent directly or sets up
 * queues, starts the worker and queues events by URI. Replies marked as held stop the agent inside
 * a model call, so the test can act at a known moment before releasing them. The chat fake, the
 * router and the captured log are shared by the cases of a looping test, so such tests clear the
 * log or compare counts before and after.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "fake_chat.h"
#include "fake_tool_client.h"
#include "agent/tool_names.h"
#include "base/memory.h"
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

// The policy is passed on as a plain pointer, so a test that gives one declares it before the
// agent and thereby destroys it after the agent.
AgentOptions testOptions(int64_t maxIterations = 10, MemoryPolicy* memory = nullptr) {
  AgentOptions o;
  o.identity = {"AI Assistant", kUser, "general assistance", "helpfulness, accuracy, and collaboration",
                "help teammates accomplish their goals and contribute to the team's success"};
  o.maxIterations = maxIterations;
  o.memory = memory;
  return o;
}

// The sixth argument is the number of retries: the time-limit test below passes 1 there and sees
// "attempt 1/1". Zero keeps one scripted reply to one model call, which the exact request counts
// rely on.
std::unique_ptr<ChatClient> testLLM(const FakeChat& chat) {
  return NewChatClient("test-key", "test-model", 0, chat.BaseURL(), 0, 0, std::chrono::milliseconds(1));
}

// Returns a copy on purpose. Callers bind it to a const reference and often pass an element of the
// temporary chat.Requests(); a reference into that body would dangle after the statement.
nlohmann::json messagesOf(const testing::ChatRequest& r) { return r.body.at("messages"); }

// Index of the first line equal to text at or after from; npos when none.
size_t lineIndex(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  // The search includes from itself, so feeding a result back in as the next from checks order,
  // but two equal expectations in a row would match the same line. A from of npos finds nothing
  // and gives npos again.
  for (size_t i = from; i < lines.size(); i++)
    if (lines[i] == text) return i;
  return std::string::npos;
}

// ---- helpers ----

TEST(AgentHelpersTest, TruncateCountsBytes) {
  // The limit is in bytes and may split a character: the four bytes of two "\xC3\xA9" cut at 3
  // keep a lone "\xC3" before the dots. The dots come on top of the limit, and a text of exactly
  // max bytes stays as it is.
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
  // Unlike truncate, the cut moves back to a character boundary. In the last case 7 letters and a
  // two-byte character make 9 bytes; cutting at 8 would split the character, so 7 are kept and 2
  // are reported as cut. A limit of 0 means no limit, and the marker is not counted against it.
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

TEST(AgentHelpersTest, ToolNamesInListedOrder) {
  EXPECT_EQ(toolNames({MakeTool("q"), MakeTool("s.t")}), (std::vector<std::string>{"q", "s.t"}));
}

// ---- the tool-calling loop ----

FakeToolCall call(std::string id, std::string name, std::string args) {
  // The arguments are raw text, not a json value, so that a test can send what does not parse,
  // such as "{bad" or nothing at all.
  return FakeToolCall{std::move(id), std::move(name), std::move(args)};
}

// Gives each test an agent with one external server, "srv", whose tools each show one kind of
// outcome. No worker runs here: events go through ProcessEvent on the calling thread unless a test
// starts a thread itself.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler sees the tool's own name, such as "fail", not the "srv_fail" the model uses, so
    // reaching a branch also shows that the name was mapped back.
    tools = std::make_shared<FakeToolClient>(
        "srv", [](const std::string& name, const json& args) -> Result<CallToolResult> {
          // The call itself fails here, and the model reads "Error: boom". The "texts" tool
          // instead returns a result flagged as an error, which the model reads as "Tool error:
          // ...".
          if (name == "fail") return Error("boom");
          if (name == "texts") return args.contains("one") ? TextResult({"only"}, true) : TextResult({"a", "b"}, true);
          if (name == "mixed") {
            CallToolResult r = TextResult({"a", "b"});
            // The image goes between the two texts to show that block order is kept. Its four
            // base64 characters decode to 3 bytes, the size named in the expected "[image:
            // image/png, 3 bytes]".
            ContentBlock image;
            image.Type = "image";
            image.Data = "AAAA";
            image.MimeType = "image/png";
            r.Content.insert(r.Content.begin() + 1, image);
            return r;
          }
          if (name == "none") return CallToolResult{};
          // Reading a double and then casting accepts the number whether it was parsed as an
          // integer or as a floating-point value.
          if (name == "sized") return TextResult({std::string(static_cast<size_t>(args.at("n").get<double>()), 'x')});
          return TextResult({"ok:" + name});
        });
    // The order of this list is asserted later, in the "Discovered" line as well as in the offered
    // tools, so a new tool changes the expected counts of 7, 8 and 9 below.
    router.RegisterExternal("srv", tools,
                            {MakeTool("a", {{"x", "number"}}), MakeTool("b"), MakeTool("fail"), MakeTool("texts"),
                             MakeTool("mixed"), MakeTool("none"), MakeTool("sized", {{"n", "number"}})});
    agent = makeAgent(10);
  }

  std::unique_ptr<Agent> makeAgent(int64_t maxIterations) {
    auto a = std::make_unique<Agent>(llm.get(), &router, testOptions(maxIterations));
    // The refresh writes the "Discovered" line, so the log is not empty when a test body begins.
    a->RefreshTools();
    return a;
  }

  Status run(Agent& a) { return a.ProcessEvent(CancelToken(), "tev://tasks/taskCreated", R"({"id":"7"})"); }

  // The order of the members matters: they are destroyed in reverse, so the agent goes before the
  // router and the client it points to, and the log capture goes last.
  LogCapture logs;
  FakeChat chat;
  std::unique_ptr<ChatClient> llm = testLLM(chat);
  ToolRouter router{nullptr};
  std::shared_ptr<FakeToolClient> tools;
  std::unique_ptr<Agent> agent;
};

TEST_F(LoopTest, RefreshOffersModelFacingNamesAndLogsListedOnes) {
  // The log names tools as listed, with a dot after the server, while the model is offered the
  // same tools with underscores.
  EXPECT_TRUE(logs.Contains("Discovered 7 MCP tools: [srv.a srv.b srv.fail srv.texts srv.mixed srv.none srv.sized]"));
  std::vector<std::string> offered;
  for (const auto& t : agent->tools()) offered.push_back(t.Name);
  EXPECT_EQ(offered, (std::vector<std::string>{"srv_a", "srv_b", "srv_fail", "srv_texts", "srv_mixed", "srv_none",
                                               "srv_sized"}));

  // Nothing was pushed, so the chat fake gives its default reply, an empty text. That ends the
  // event after a single request.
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
  EXPECT_EQ(messages[1]["content"], agent->prompt().EventPrompt("tev://tasks/taskCreated", R"({"id":"7"})"));
  // An empty final answer still ends the event with a line.
  EXPECT_TRUE(logs.Contains("Agent response: (empty)"));
}

// The system message is encoded once a day and shared by the events of that day:
// each event's first message must still be the prompt itself, whole.
TEST_F(LoopTest, EveryEventStartsWithTheSystemPromptOfItsDay) {
  // The first event uses two replies and the second one, giving three requests. Request 1 carries
  // system, user, assistant and tool, hence 4 messages; request 2 is back to system and user.
  chat.Push(ChatReply::Calls({call("c1", "srv_a", R"({"x":1})")}));
  chat.Push(ChatReply::Text("first"));
  chat.Push(ChatReply::Text("second"));
  // The prompt names the day, so it is taken before and after the events: should midnight pass in
  // between, either text is right for a given request.
  std::string before = agent->prompt().SystemPrompt();
  ASSERT_TRUE(run(*agent).ok());
  ASSERT_TRUE(run(*agent).ok());
  std::string after = agent->prompt().SystemPrompt();
  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE(i);
    const auto& messages = messagesOf(requests[i]);
    ASSERT_GE(messages.size(), 2u);
    // Just role and content: a further member slipping into the shared encoded message would show
    // here.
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
  // The held reply keeps the first request open. It was sent with the old list of 7 tools, while
  // the next request is built after the swap.
  chat.Push(ChatReply::Calls({call("c1", "srv_a", R"({"x":1})")}).Held());
  chat.Push(ChatReply::Text("done"));
  // The event needs its own thread because it blocks in the model call until Release, which this
  // thread calls after changing the tools.
  auto event = std::async(std::launch::async, [&] { return run(*agent); });
  ASSERT_TRUE(chat.WaitForHeld(1));
  // A resumed platform session swaps its tools in while the worker waits on the model.
  router.ReplacePlatform(nullptr, {MakeTool("mutate")});
  // Runs on the test's thread while the event's thread is inside ProcessEvent, so the agent has to
  // cope with its list being replaced in the middle of an event.
  agent->RefreshTools();
  chat.Release();
  ASSERT_TRUE(event.get().ok());

  EXPECT_TRUE(logs.Contains(
      "Discovered 8 MCP tools: [srv.a srv.b srv.fail srv.texts srv.mixed srv.none srv.sized mutate]"));
  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.at("tools").size(), 7u);
  ASSERT_EQ(requests[1].body.at("tools").size(), 8u);
  // A platform tool is offered under its bare name, without a server prefix, and comes after the
  // external ones: index 7 of 8.
  EXPECT_EQ(requests[1].body["tools"][7]["function"]["name"], "mutate");
  // The call the model chose from the old list still reaches its tool after the swap.
  ASSERT_EQ(tools->Calls().size(), 1u);
  EXPECT_EQ(tools->Calls()[0].name, "a");
}

std::vector<std::string> offeredNames(const json& body) {
  std::vector<std::string> names;
  for (const auto& t : body.at("tools")) names.push_back(t["function"]["name"].get<std::string>());
  return names;
}

// A real server that changes its tools: the model's next request offers the new
// list, with no refresh by anyone and no "Discovered" line.
TEST_F(LoopTest, AServersChangedToolsAreOfferedFromTheNextRequestOn) {
  MCPServerConfig config;
  // TEV_BUILD_DIR must be a string literal, since the path is formed by joining adjacent literals
  // when compiling.
  config.Command = TEV_BUILD_DIR "/fake_mcp_server";
  config.Args = {"--tools", "before", "--change-tools-after", "500", "--changed-tools", "after1,after2"};
  ASSERT_TRUE(router.AddExternalServer("chg", config).ok());
  chat.Push(ChatReply::Text("first"));
  chat.Push(ChatReply::Text("second"));
  ASSERT_TRUE(run(*agent).ok());
  // The second event may start only after the change has been taken in. Clearing the log then
  // limits the last check to lines written from here on.
  ASSERT_TRUE(logs.WaitFor("Tools of MCP server 'chg' changed: 2 tools", 3s));
  logs.Clear();
  ASSERT_TRUE(run(*agent).ok());
  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(offeredNames(requests[0].body).back(), "chg_before");
  auto second = offeredNames(requests[1].body);
  // The 7 tools of "srv" and the 2 new ones. A total of 9 also shows that "before" was replaced,
  // not kept beside them.
  ASSERT_EQ(second.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(second.end() - 2, second.end()), (std::vector<std::string>{"chg_after1", "chg_after2"}));
  EXPECT_FALSE(logs.Contains("Discovered"));
  (void)router.Close();
}

TEST_F(LoopTest, ThreeCallsWithTheSecondFailingAllAnsweredInOrder) {
  // The failing call stands in the middle so that the test can tell a failure that is answered
  // from one that ends the round: "c3" must still run.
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
  // System, user and assistant, then one tool message per call, so the answer to call i sits at
  // index 3 + i.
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
  // Each search starts where the last one ended, so the lines must appear in this order. Arguments
  // are logged with their keys sorted: "s, n, z" as sent becomes "n, s, z" in the line.
  size_t at = 0;
  for (const char* line : {"Processing 3 tool call(s)", "Calling tool: srv.a with args: map[x:1]", "Tool result: ok:a",
                           "Calling tool: srv.fail with args: map[]", "Tool call failed: boom",
                           "Calling tool: srv.b with args: map[n:[1 2.5 map[k:true]] s:v z:<nil>]",
                           "Tool result: ok:b", "Agent response: done"}) {
    SCOPED_TRACE(line);
    at = lineIndex(lines, line, at);
    ASSERT_NE(at, std::string::npos);
  }
  // A failed call has its own line, "Tool call failed: boom"; the error text the model gets is not
  // logged as a result as well.
  EXPECT_EQ(logs.Count("Tool result: Error"), 0u);
}

TEST_F(LoopTest, ToolResultTextsInTheMessageAndTheLogLine) {
  // The model and the log get different forms of one result. Line breaks stay real in the message
  // but are written as a backslash and an n in the log, keeping it to one line. At 201 bytes the
  // message is whole, while the log line stops at 200 and adds dots.
  struct Case {
    std::string label, tool, args, message, logged;
  } cases[] = {
      {"tool error with two blocks", "srv_texts", "{}", "Tool error: a\nb", "Tool result: Tool error: a\\nb"},
      {"tool error with one block", "srv_texts", R"({"one":true})", "Tool error: only",
       "Tool result: Tool error: only"},
      {"other blocks as lines", "srv_mixed", "{}", "a\n[image: image/png, 3 bytes]\nb",
       "Tool result: a\\n[image: image/png, 3 bytes]\\nb"},
      {"no blocks", "srv_none", "{}", "", "Tool result: "},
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
    // Requests pile up over the cases, so the last one is taken: system, user, assistant with the
    // call, and the tool message under test at index 3.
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
  // A separate agent is needed because the setting goes in through the options at construction. It
  // shares the fixture's router, so the same tools are behind it.
  AgentOptions options = testOptions(10);
  options.maxToolResultBytes = 100;
  Agent cut(llm.get(), &router, options);
  cut.RefreshTools();
  chat.Push(ChatReply::Calls({call("fits", "srv_sized", R"({"n":100})"), call("over", "srv_sized", R"({"n":5000})")}));
  chat.Push(ChatReply::Text(""));
  ASSERT_TRUE(cut.ProcessEvent(CancelToken(), "tev://tasks/taskCreated", "{}").ok());
  const auto& messages = messagesOf(chat.Requests().back());
  ASSERT_EQ(messages.size(), 5u);
  // 100 bytes meet the limit exactly and pass whole. Of the 5000, the first 100 stay and the
  // marker names the other 4900.
  EXPECT_EQ(messages[3]["content"], std::string(100, 'x'));
  EXPECT_EQ(messages[4]["content"], std::string(100, 'x') + "... (4900 of 5000 bytes cut)");
}

TEST_F(LoopTest, IterationLimit) {
  // The limit counts model calls. With 1, the model is asked once and its tool call is carried
  // out, but the answer is never sent back to it. With 0 or a negative value the event fails
  // before the first request.
  struct Case {
    int64_t maxIterations;
    size_t modelCalls;
    size_t toolCalls;
  } cases[] = {{1, 1, 1}, {0, 0, 0}, {-1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxIterations);
    auto limited = makeAgent(c.maxIterations);
    // Both counters run on over the cases, so only their growth is compared.
    size_t requestsBefore = chat.RequestCount();
    size_t callsBefore = tools->Calls().size();
    // As the default reply this repeats without end, so only the limit can end the event. The
    // default is put back right after the run, before an assertion can leave the test.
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
  // Four calls are sent but only three reach the tool: "bad" is answered with a parse error in its
  // place, and the calls after it still run.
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
  // Missing arguments arrive as null, just as a literal "null" does, while "{}" stays an empty
  // object. The log shows null as "map[]".
  EXPECT_TRUE(calls[1].arguments.is_null());
  EXPECT_EQ(calls[2].arguments, json::object());
  EXPECT_TRUE(logs.Contains("Calling tool: srv.a with args: map[]"));
  EXPECT_EQ(logs.Count("Failed to parse tool call: failed to parse tool arguments: "), 1u);

  const auto& messages = messagesOf(chat.Requests().back());
  // System, user, assistant and four tool messages. Every call needs its answer, the unparsed one
  // included.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[3]["content"], "ok:a");
  // Only the fixed beginning is compared, as the rest is the parser's own wording.
  std::string content = messages[4]["content"];
  EXPECT_EQ(content.rfind("Error parsing tool arguments: failed to parse tool arguments: ", 0), 0u) << content;
  EXPECT_EQ(messages[5]["tool_call_id"], "empty");
  EXPECT_EQ(messages[5]["content"], "ok:b");
  EXPECT_EQ(messages[6]["content"], "ok:b");
}

TEST_F(LoopTest, ContentBesideToolCallsStaysInTheConversationWithoutALine) {
  // The text "let me check" comes along with a tool call, so it is not the final answer: it must
  // go back to the model in the assistant message but not be logged as a response.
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
  // System and user, then two rounds of assistant and tool. The first round is at 2 and 3, the
  // second at 4 and 5.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[2]["content"], "let me check");
  EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(messages[4]["tool_calls"][0]["id"], "c2");
  EXPECT_EQ(messages[5]["tool_call_id"], "c2");
}

// A reply that is filtered, refused or empty ends the event with a line saying
// so, and calls no tool.
TEST_F(LoopTest, FilteredRefusedAndEmptyRepliesEndTheEventWithTheirLine) {
  // The reply holds a valid tool call and a text, so the test shows that the finish reason is
  // weighed first: neither the call nor the text is used.
  auto filtered = ChatReply::Calls({call("c1", "srv_b", "{}")}, "partial text");
  filtered.finishReason = "content_filter";
  auto refused = ChatReply::Text("");
  refused.refusal = "I can't help with that.";
  refused.nullContent = true;
  auto null = ChatReply::Text("");
  null.nullContent = true;
  struct Case {
    const char* name;
    ChatReply reply;
    std::string line;
  } cases[] = {
      {"content filter, even beside tool calls", filtered, "Model reply filtered (finish_reason: content_filter)"},
      {"refusal", refused, "Model refused: I can't help with that."},
      {"null content, no tool calls", null, "Agent response: (empty)"},
      {"empty content", ChatReply::Text(""), "Agent response: (empty)"},
      {"an answer as always", ChatReply::Text("done"), "Agent response: done"},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    chat.Push(c.reply);
    ASSERT_TRUE(run(*agent).ok());
    // The whole log is compared, so a "Processing ... tool call(s)" line or a second closing line
    // would fail the case. That is why the log is cleared first: the fixture has already written
    // to it.
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.line});
    // One request per case: none of these replies is retried or followed by another round.
    EXPECT_EQ(chat.RequestCount() - before, 1u);
    before = chat.RequestCount();
  }
  EXPECT_TRUE(tools->Calls().empty());
}

// A service that sends no reasoning gets none back: the assistant message is as before.
TEST_F(LoopTest, NoReasoningMembersWhenTheServiceSentNone) {
  chat.Push(ChatReply::Calls({call("c1", "srv_b", "{}")}));
  chat.Push(ChatReply::Text("done"));
  ASSERT_TRUE(run(*agent).ok());
  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto messages = messagesOf(requests[1]);
  ASSERT_EQ(messages.size(), 4u);
  // Comparing the encoded text, not single members, catches a member that should not be there.
  // Keys come out sorted, and the empty content is sent as "" and not left out.
  EXPECT_EQ(messages[2].dump(),
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"srv_b"},)"
            R"("id":"c1","type":"function"}]})");
}

TEST_F(LoopTest, ModelFailureEndsTheEventWithLLMError) {
  // The error must carry both the status code and the service's own message behind the "LLM error:
  // " prefix, since that text is what the worker logs for a failed event.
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
  // Calls the client directly, with no agent in between, to check the strict fake itself. The
  // tests after this one conclude from a served request that the agent sent acceptable names and
  // messages, which holds only if the fake refuses the bad ones.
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
  // Names a call id that no earlier assistant message contains.
  ChatMessage orphan;
  orphan.Role = "tool";
  orphan.Content = "x";
  orphan.ToolCallID = "nobody";
  json plain = {{"type", "object"}, {"properties", json::object()}};
  json arrayNoItems = {{"type", "object"}, {"properties", {{"list", {{"type", "array"}}}}}};
  // An empty schema under "items" is enough; the member only has to be present.
  json arrayItems = {{"type", "object"}, {"properties", {{"list", {{"type", "array"}, {"items", json::object()}}}}}};
  // The cases meet the bounds from both sides: a name of 64 characters is accepted and one of 65
  // refused. The index in 'tools[1]' counts from zero and points at the second tool, the first
  // being fine.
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
      // The streamed text is evaluated only if the check fails, so error() is not asked of a
      // successful reply.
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
  // Without a handler the fake answers with its own name, a colon and the tool's name, so the
  // messages checked at the end show which server was reached.
  auto memory = std::make_shared<FakeToolClient>("memory");
  auto files = std::make_shared<FakeToolClient>("files");
  router.RegisterExternal("memory", memory,
                          {MakeTool("create_entities", {{"entities", "array"}}), MakeTool("read_graph")});
  router.RegisterExternal("files", files, {MakeTool("read.file", {{"path", "string"}, {"opts", "object"}})});
  Agent agent(llm.get(), &router, testOptions());
  agent.RefreshTools();
  EXPECT_TRUE(logs.Contains("Discovered 3 MCP tools: [memory.create_entities memory.read_graph files.read.file]"));

  // The reply uses the offered names. "files_read_file" has to become server "files" and tool
  // "read.file": one underscore replaced the separator, another a dot in the name, so the text
  // alone does not tell how to turn it back.
  chat.Push(ChatReply::Calls({call("c1", "memory_create_entities", R"({"entities":[{"name":"x"}]})"),
                              call("c2", "files_read_file", R"({"path":"/tmp/a"})")}));
  chat.Push(ChatReply::Text("stored"));
  Status result = agent.ProcessEvent(CancelToken(), "tev://messages/messageAdded", "{}");
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Two requests, both served in strict mode: the tool messages of the second one were accepted as
  // well.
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

// "acme.docs" + "search" and "acme" + "docs.search" were offered under one
// function name, and both calls reached "acme".
TEST(StrictServiceTest, CollidingNamesStayApartAndEachCallReachesItsOwnTool) {
  LogCapture logs;
  FakeChat chat;
  chat.SetStrict(true);
  auto llm = testLLM(chat);
  ToolRouter router(nullptr);
  auto docs = std::make_shared<FakeToolClient>("docs");
  auto acme = std::make_shared<FakeToolClient>("acme");
  // Both "acme.docs" with "search" and "acme" with "docs.search" turn into "acme_docs_search". The
  // one registered first keeps that name and the later one gets "_2", so the order of these two
  // registrations decides the expectations below.
  router.RegisterExternal("acme.docs", docs, {MakeTool("search")});
  router.RegisterExternal("acme", acme, {MakeTool("docs.search"), MakeTool("other")});
  Agent agent(llm.get(), &router, testOptions());
  agent.RefreshTools();
  std::vector<std::string> offered;
  for (const auto& t : agent.tools()) offered.push_back(t.Name);
  EXPECT_EQ(offered, (std::vector<std::string>{"acme_docs_search", "acme_docs_search_2", "acme_other"}));

  // The suffixed name is called first, against the order of registration, so that routing by
  // position would be noticed. The arguments tell which call landed where.
  chat.Push(ChatReply::Calls({call("c1", "acme_docs_search_2", R"({"q":"second"})"),
                              call("c2", "acme_docs_search", R"({"q":"first"})")}));
  chat.Push(ChatReply::Text("found"));
  Status result = agent.ProcessEvent(CancelToken(), "tev://messages/messageAdded", "{}");
  ASSERT_TRUE(result.ok()) << result.error().message();

  auto docsCalls = docs->Calls();
  ASSERT_EQ(docsCalls.size(), 1u);
  EXPECT_EQ(docsCalls[0].name, "search");
  EXPECT_EQ(docsCalls[0].arguments, (json{{"q", "first"}}));
  auto acmeCalls = acme->Calls();
  ASSERT_EQ(acmeCalls.size(), 1u);
  EXPECT_EQ(acmeCalls[0].name, "docs.search");
  EXPECT_EQ(acmeCalls[0].arguments, (json{{"q", "second"}}));
  const auto& messages = messagesOf(chat.Requests()[1]);
  // The answers follow the order of the calls, not that of the tools: index 3 answers "c1", which
  // went to "acme".
  EXPECT_EQ(messages[3]["content"], "acme:docs.search");
  EXPECT_EQ(messages[4]["content"], "docs:search");
}

// Some services leave a call's id out; its tool message went back without a
// tool_call_id, which the service refuses.
TEST(StrictServiceTest, CallsWithoutAnIDGetOneThatTheirToolMessagesName) {
  FakeChat chat;
  chat.SetStrict(true);
  auto llm = testLLM(chat);
  ToolRouter router(nullptr);
  router.RegisterExternal("srv", std::make_shared<FakeToolClient>("srv"), {MakeTool("a")});
  Agent agent(llm.get(), &router, testOptions());
  agent.RefreshTools();
  // The service's own "call_2" must not be given to a call without one.
  chat.Push(ChatReply::Calls({call("", "srv_a", "{}"), call("call_2", "srv_a", "{}"), call("", "srv_a", "{}")}));
  // A second round checks that numbering goes on over the whole conversation: this call becomes
  // "call_4", since the earlier ids are still in the messages sent along.
  chat.Push(ChatReply::Calls({call("", "srv_a", "{}")}));
  chat.Push(ChatReply::Text("done"));
  Status result = agent.ProcessEvent(CancelToken(), "tev://messages/messageAdded", "{}");
  ASSERT_TRUE(result.ok()) << result.error().message();

  auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& messages = messagesOf(requests[2]);
  // System and user, an assistant with three answers, then an assistant with one: 2 + 4 + 2.
  ASSERT_EQ(messages.size(), 8u);
  std::vector<std::string> sent, answered;
  for (const auto& m : messages) {
    if (m["role"] == "assistant") {
      // A missing id is read as an empty text, so it shows up as a wrong entry in the comparison
      // below.
      for (const auto& c : m["tool_calls"]) sent.push_back(c.value("id", ""));
    } else if (m["role"] == "tool") {
      answered.push_back(m.value("tool_call_id", ""));
    }
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"call_1", "call_2", "call_3", "call_4"}));
  EXPECT_EQ(answered, sent);
}

// ---- queues and the worker ----

class QueueTest : public ::testing::Test {
 protected:
  // The queues are set up but the worker is not started, so a test can look at queued events
  // before anything takes them. The agents are locals of the tests and so end before the members
  // they point to.
  std::unique_ptr<Agent> makeAgent(int64_t capacity) {
    auto a = std::make_unique<Agent>(llm.get(), &router, testOptions());
    a->RefreshTools();
    a->SetupQueues(capacity);
    return a;
  }

  // Waits until n lines containing fragment were logged.
  bool waitCount(const std::string& fragment, size_t n) {
    // Accepts more than n lines, because the count may pass n between two looks. Tests that need
    // an exact number check it once the worker has stopped.
    return testing::Eventually([&] { return logs.Count(fragment) >= n; });
  }

  LogCapture logs;
  FakeChat chat;
  std::unique_ptr<ChatClient> llm = testLLM(chat);
  ToolRouter router{nullptr};
  CancelToken root;
};

TEST_F(QueueTest, ClassifiesByWordsInTheURI) {
  // A URI with both words goes to the task queue, and so does one with neither. The "%d" must come
  // out in the log as it went in, not be taken for a format.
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
    // A new agent per case starts with empty queues, so the logged size is 1 and the other queue's
    // length 0. With no worker, the event stays where it was put.
    auto agent = makeAgent(5);
    agent->QueueEvent(c.uri, "{}");
    EXPECT_EQ(logs.Lines().back(), "Queued event in " + c.queue + " queue: " + c.uri + " (queue size: 1)");
    EXPECT_EQ(agent->taskQueue()->Len(), c.queue == "task" ? 1u : 0u);
    EXPECT_EQ(agent->messageQueue()->Len(), c.queue == "message" ? 1u : 0u);
  }
}

TEST_F(QueueTest, FullTaskQueueDropsWhileTheMessageQueueStillAccepts) {
  auto agent = makeAgent(3);
  // Keeps the worker busy with the first event. Once the request is held, that event has left the
  // queue and the sizes below count from 1.
  chat.Push(ChatReply::Text("").Held());
  agent->Start(root);
  agent->QueueEvent("tev://tasks/taskCreated/busy", "");
  ASSERT_TRUE(chat.WaitForHeld(1));
  EXPECT_TRUE(logs.Contains("Processing task event: tev://tasks/taskCreated/busy"));

  // With a capacity of 3 the fourth task is dropped, while the message right after it is accepted:
  // each queue has the full capacity for itself.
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
  // Stop cancels a running model call, so the test first waits for all five requests: the busy
  // event, three tasks and one message.
  ASSERT_TRUE(chat.WaitForRequests(5));
  agent->Stop();
  // The opening bracket makes the difference: the "queue size" and "remaining" lines have one
  // after the URI, the warning about the dropped event does not.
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
  // The size is 0 even though the event was accepted, because it went straight to the worker and
  // was not stored.
  EXPECT_NE(lineIndex(logs.Lines(), "Queued event in task queue: " + uri + " (queue size: 0)"), std::string::npos);
  ASSERT_TRUE(chat.WaitForHeld(1));

  // The worker is now inside the held model call and waits on neither queue, so with no room to
  // store anything both offers are dropped.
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
  // Waits until the worker is registered on both channels. Without this the first offer might come
  // too early and be dropped, and the test would say nothing about the second.
  ASSERT_TRUE(testing::Eventually([&] {
    return agent->taskQueue()->Channel().Receivers() == 1 && agent->messageQueue()->Channel().Receivers() == 1;
  }));
  agent->QueueEvent("tev://tasks/taskCreated/1", "");
  // Follows without a pause: taking the task must already have withdrawn the worker from the
  // message channel, or this event would be accepted with nobody to run it.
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
  // Only the first reply is held; the default makes the five later events fail in the same way, so
  // each is followed by proof that the worker went on.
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
  // Waiting for the fifth error means that the last pending event has ended, so Stop has nothing
  // left to cancel or discard.
  ASSERT_TRUE(waitCount("Error processing pending event ", 5));
  agent->Stop();

  auto lines = logs.Lines();
  size_t busyError = lineIndex(lines, "Error processing event tev://tasks/taskCreated/busy: LLM error: "
                                      "failed to create chat completion: error, status code: 400, status: 400 Bad "
                                      "Request, message: bad request");
  EXPECT_NE(busyError, std::string::npos);
  // Order is checked within each queue only; how tasks and messages mix is left open. "remaining"
  // counts what is left after the event was taken, so three tasks give 2, 1 and 0.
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
    // Both searches start at the first event's error line, so pending events must come after the
    // running one has ended.
    size_t at = busyError;
    for (const auto& line : q.inOrder) {
      SCOPED_TRACE(line);
      at = lineIndex(lines, line, at);
      ASSERT_NE(at, std::string::npos);
    }
  }
  EXPECT_EQ(logs.Count("Processing pending "), 5u);
  EXPECT_EQ(logs.Count("Error processing pending event tev://messages/messageAdded/m2: LLM error: "), 1u);
  // The busy event and five pending ones, each sent once: a refusal with status 400 is not tried
  // again here.
  EXPECT_EQ(chat.RequestCount(), 6u);
}

// A memory policy that counts how often it gives memory back, from any thread.
struct CountedPolicy {
  // The callback holds this, so the object must stay in place; the atomic member already rules out
  // copying. The counter is declared before the policy, so it exists before the callback can run
  // and outlives it.
  explicit CountedPolicy(std::chrono::milliseconds idleRelease) : policy(idleRelease, [this] { releases++; }) {}
  std::atomic<int> releases{0};
  MemoryPolicy policy;
};

// After a large event the freed memory stayed resident for good: the worker
// gives it back once idle, after an event of kLargeEventBytes or more only.
// Here it does so at once, so that a stopped worker has done it or never will.
TEST_F(QueueTest, MemoryIsGivenBackWhenIdleAfterALargeEvent) {
  auto tools = std::make_shared<FakeToolClient>("srv", [](const std::string&, const json& args) -> Result<CallToolResult> {
    return TextResult({std::string(static_cast<size_t>(args.at("n").get<double>()), 'x')});
  });
  router.RegisterExternal("srv", tools, {MakeTool("sized", {{"n", "number"}})});
  constexpr size_t kLarge = MemoryPolicy::kLargeEventBytes;
  // The first pair of large replies tests the bound from both sides, one byte under it and exactly
  // at it. In the megabyte case the model's own replies are short, so tool results must count
  // towards an event's size too.
  struct Case {
    const char* name;
    std::vector<ChatReply> replies;
    int releases;
  } cases[] = {
      {"a small event", {ChatReply::Text("done")}, 0},
      {"a model reply just under the bound", {ChatReply::Text(std::string(kLarge - 1, 'r'))}, 0},
      {"a model reply at the bound", {ChatReply::Text(std::string(kLarge, 'r'))}, 1},
      {"a tool result of a megabyte",
       {ChatReply::Calls({call("c1", "srv_sized", R"({"n":1048576})")}), ChatReply::Text("done")}, 1},
      {"a small tool result", {ChatReply::Calls({call("c1", "srv_sized", R"({"n":100})")}), ChatReply::Text("done")},
       0},
  };
  // Not const, because the replies are moved out; their large texts are not needed again.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    for (auto& reply : c.replies) chat.Push(std::move(reply));
    // Declared before the agent, so it is still there when the agent is destroyed. A delay of 0
    // makes the worker release before it waits, and no time has to be guessed.
    CountedPolicy memory(0ms);
    auto agent = std::make_unique<Agent>(llm.get(), &router, testOptions(10, &memory.policy));
    agent->RefreshTools();
    agent->SetupQueues(5);
    agent->Start(root);
    agent->QueueEvent("tev://tasks/taskCreated/1", "{}");
    ASSERT_TRUE(waitCount("Agent response: ", 1));
    // Once stopped, the worker has been idle after the event, or never will be.
    agent->Stop();
    EXPECT_EQ(memory.releases.load(), c.releases);
  }
}

TEST_F(QueueTest, MemoryIsGivenBackAfterTheIdleDelay) {
  // With a real delay the release happens while the worker waits, so the count is awaited before
  // Stop; stopping at once could end the worker first.
  CountedPolicy memory(5ms);
  auto agent = std::make_unique<Agent>(llm.get(), &router, testOptions(10, &memory.policy));
  agent->RefreshTools();
  agent->SetupQueues(5);
  chat.Push(ChatReply::Text(std::string(MemoryPolicy::kLargeEventBytes, 'r')));
  agent->Start(root);
  agent->QueueEvent("tev://tasks/taskCreated/1", "{}");
  ASSERT_TRUE(waitCount("Agent response: ", 1));
  EXPECT_TRUE(testing::Eventually([&] { return memory.releases.load() == 1; }));
  agent->Stop();
  // Checked again after the worker has ended, to show that neither further waiting nor stopping
  // released a second time.
  EXPECT_EQ(memory.releases.load(), 1) << "once per large event";
}

// A long run of small events leaves memory resident as a large one does: it goes
// back before the worker waits, at once.
TEST_F(QueueTest, MemoryIsGivenBackAfterALongRunOfEvents) {
  // Tests one event below the bound and the bound itself. The first, held event does not count
  // towards the run: with kLongRun - 1 pending, kLongRun events are run in all and still nothing
  // is released.
  for (size_t pending : {MemoryPolicy::kLongRun - 1, MemoryPolicy::kLongRun}) {
    SCOPED_TRACE(pending);
    logs.Clear();
    // An hour of idle delay cannot pass during the test, so a release seen here comes from the
    // length of the run.
    CountedPolicy memory(1h);
    auto agent = std::make_unique<Agent>(llm.get(), &router, testOptions(10, &memory.policy));
    // The queue must hold all pending events at once while the worker is held; if some were
    // dropped, the wait for their responses below would fail.
    agent->SetupQueues(64);
    // Its text differs from the default "next", so the count of responses below covers just the
    // pending events.
    chat.Push(ChatReply::Text("first").Held());
    chat.SetDefault(ChatReply::Text("next"));
    agent->Start(root);
    agent->QueueEvent("tev://tasks/taskCreated/first", "");
    ASSERT_TRUE(chat.WaitForHeld(1));
    for (size_t i = 0; i < pending; i++) agent->QueueEvent("tev://tasks/taskCreated/" + std::to_string(i), "");
    chat.Release();
    ASSERT_TRUE(waitCount("Agent response: next", pending));
    agent->Stop();
    EXPECT_EQ(memory.releases.load(), pending >= MemoryPolicy::kLongRun ? 1 : 0);
  }
}

TEST_F(QueueTest, StopIsPromptWhenIdle) {
  {
    // Stop must also work on an agent that was never started, and it still writes the closing
    // line.
    auto never = makeAgent(1);
    never->Stop();
    EXPECT_EQ(logs.Lines().back(), "Agent queue processor stopped");
  }
  auto agent = makeAgent(1);
  agent->Start(root);
  EXPECT_TRUE(logs.Contains("Agent queue processor started"));
  // Gives the worker time to settle into its wait, so that Stop has to wake it and does not just
  // catch it on the way in.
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
  // The reply is still held, so Stop has to cancel the running call. Two tasks and a message are
  // left, which makes 3; the event being worked on is not counted.
  agent->Stop();
  auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 2u);
  // The last two lines are fixed: the discard line comes after whatever the cancelled event logged
  // and just before the closing line.
  EXPECT_EQ(lines[lines.size() - 2], "Discarded 3 queued event(s) at shutdown");
  EXPECT_EQ(lines.back(), "Agent queue processor stopped");
  EXPECT_EQ(chat.RequestCount(), 1u);
  EXPECT_FALSE(logs.Contains("Processing pending"));
}

TEST_F(QueueTest, CancellingTheRootEndsTheWorker) {
  auto agent = makeAgent(1);
  agent->Start(root);
  root.Cancel();
  // The root has already told the worker to end, so Stop must return soon whether the worker is
  // still ending or already gone. It runs on its own thread to let the wait be timed.
  auto stopped = std::async(std::launch::async, [&] { agent->Stop(); });
  EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
  // Events still queue afterwards; nothing takes them.
  agent->QueueEvent("tev://tasks/taskCreated/late", "");
  EXPECT_EQ(agent->taskQueue()->Len(), 1u);
}

// A model service that never answers must not hold the worker: the request runs
// out of time, is retried by the usual rules, the event ends, the next one runs.
TEST_F(QueueTest, ModelThatNeverAnswersEndsTheEventAtTheTimeLimit) {
  // One retry, 1 ms between tries and a limit of 100 ms per request. The stalled event thus uses
  // up the first two held replies, and the third is left for the next event.
  auto limited = NewChatClient("test-key", "test-model", 0, chat.BaseURL(), 0, 1, 1ms, 100ms);
  Agent agent(limited.get(), &router, testOptions());
  agent.RefreshTools();
  agent.SetupQueues(5);
  chat.Push(ChatReply::Text("never sent").Held());
  chat.Push(ChatReply::Text("never sent either").Held());
  chat.Push(ChatReply::Text("second event done"));
  agent.Start(root);
  agent.QueueEvent("tev://tasks/taskCreated/stalled", "");
  // Makes sure the worker has taken the stalled event, so the next one is queued behind it and
  // shows up as pending with 0 remaining.
  ASSERT_TRUE(chat.WaitForHeld(1));
  agent.QueueEvent("tev://tasks/taskCreated/next", "");
  ASSERT_TRUE(logs.WaitFor("Agent response: second event done", 10s));
  agent.Stop();

  auto lines = logs.Lines();
  // Only the first failure is followed by another try and gets this line. The final error says
  // "after 2 retries", where the 2 covers both tries, the first one included.
  EXPECT_EQ(logs.Count("LLM request failed (attempt 1/1): "), 1u);
  std::string error;
  for (const auto& line : lines)
    if (line.rfind("Error processing event tev://tasks/taskCreated/stalled: ", 0) == 0) error = line;
  EXPECT_NE(error.find("LLM error: failed to create chat completion after 2 retries: "), std::string::npos) << error;
  EXPECT_NE(error.find("timeout"), std::string::npos) << error;
  EXPECT_TRUE(logs.Contains("Processing pending task event: tev://tasks/taskCreated/next (remaining: 0)"));
  // Two tries for the stalled event and one request for the next.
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
  // The reply is never released, so returning within this time shows that the call was broken off
  // and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  std::string error;
  for (const auto& line : logs.Lines())
    if (line.rfind("Error processing event tev://tasks/taskCreated/1: LLM error: ", 0) == 0) error = line;
  // The cancelled call ends the event as an ordinary model failure whose text names the
  // cancellation.
  EXPECT_NE(error.find(CancelToken::kCanceled), std::string::npos) << error;
  EXPECT_FALSE(logs.Contains("never seen"));
  EXPECT_EQ(chat.RequestCount(), 1u);
}

}  // namespace
}  // namespace tev
