// What tev-agent offers the model of an external server's tool schemas, in
// each form of TEV_TOOL_SCHEMAS: a server process whose schemas use type lists,
// $ref, enums and one over the size bound, and a fake model that records them.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "agent_process.h"
#include "agent/tool_bridge.h"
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

// "big"'s default makes its whole schema this many bytes, over the bound.
constexpr size_t kBigSchemaBytes = kMaxToolSchemaBytes + 100;

// The empty form has the same members as the schema sent, so the two differ in length only by the
// default's text. It takes 67 bytes, and kBigSchemaBytes - 67 letters bring the whole to exactly
// kBigSchemaBytes, the number the warning must show.
std::string bigTool() {
  const std::string empty = R"({"properties":{"p":{"default":"","type":"string"}},"type":"object"})";
  return R"({"name":"big","inputSchema":{"type":"object","properties":{"p":{"type":"string","default":")" +
         std::string(kBigSchemaBytes - empty.size(), 'x') + R"("}}}})";
}

// Each test gets its own scratch directory, holding a server configuration and the tool list that
// configuration points to. The agent is a local of the test body, so it is gone before TearDown
// removes the files it was started with.
class ToolSchemasE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tev-schemas-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    {
      std::ofstream f(dir_ + "/tools.json");
      // "py" has a type list, an enum without a type and a $ref into $defs, the parts where the
      // two forms differ; "plain" is the simple case, and the one that gets called.
      f << R"([{"name":"py","description":"Python-style","inputSchema":{
                 "$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",
                 "$defs":{"R":{"type":"object","properties":{"n":{"type":"integer"}}}},
                 "properties":{"q":{"type":["string","null"],"description":"query"},"mode":{"enum":["a","b"]},
                               "ref":{"$ref":"#/$defs/R"}},
                 "required":["q"]}},
               {"name":"plain","inputSchema":{"type":"object","properties":{"s":{"type":"string"}}}},)"
        << bigTool() << "]";
    }
    {
      std::ofstream f(dir_ + "/servers.json");
      f << R"({"mcpServers":{"srv":{"command":")" << BuildPath("fake_mcp_server") << R"(","args":["--tools-file",")"
        << dir_ << R"(/tools.json"]}}})";
    }
    // With no tools from the platform, the model is offered the server's three and the tests can
    // compare the whole map.
    platform.SetTools(json::array());
    platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
    platform.SetToolHandler([](const std::string&, const json&) { return json::object(); });
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::map<std::string, std::string> env(const std::string& schemas) const {
    std::map<std::string, std::string> extra = {{"MCP_CONFIG_PATH", dir_ + "/servers.json"}};
    // An empty argument leaves the variable out, which is how the default is tested.
    if (!schemas.empty()) extra["TEV_TOOL_SCHEMAS"] = schemas;
    return AgentEnvironment(platform.URL(), chat.BaseURL(), std::move(extra));
  }

  // Runs one event whose first model reply calls a tool, so that the model is
  // asked twice; gives the parameters each tool had in both requests.
  std::map<std::string, std::string> offered(AgentProcess& p) {
    chat.SetStrict(true);
    // One reply for each of the three requests: the start's, then the event's two. Requests 1 and
    // 2 are therefore the ones that belong to the event.
    chat.Push(ChatReply::Text("pong"));
    chat.Push(ChatReply::Calls({{"call_1", "srv_plain", R"({"s":"x"})"}}));
    chat.Push(ChatReply::Text("Done."));
    EXPECT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p.Count("Added external MCP server 'srv' with 3 tools: [py plain big]"), 1u)
        << ::testing::PrintToString(p.Texts());
    platform.SendResourceUpdated("tev://events/taskCreated", "{}");
    EXPECT_TRUE(p.WaitForLine("Agent response: Done.")) << ::testing::PrintToString(p.Texts());
    std::map<std::string, std::string> out;
    auto requests = chat.Requests();
    if (requests.size() != 3) {
      // An ASSERT can't be used in a function that returns a value, so the failure is recorded and
      // the indexing below is skipped by hand.
      ADD_FAILURE() << "model calls: " << requests.size();
      return out;
    }
    for (const auto& t : requests[1].body["tools"])
      out[t["function"]["name"].get<std::string>()] = WriteJSON(t["function"]["parameters"]);
    // Running a tool in between must not change what is offered, so one map can stand for both
    // requests.
    EXPECT_EQ(requests[2].body["tools"], requests[1].body["tools"]);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(10s), 0);
    return out;
  }

  FakePlatform platform;
  FakeChat chat;
  std::string dir_;
};

// The reduced form drops the long default and adds an empty description where the server gave
// none.
const std::string kReducedBig = R"({"properties":{"p":{"description":"","type":"string"}},"type":"object"})";
const std::string kPlain = R"({"properties":{"s":{"description":"","type":"string"}},"type":"object"})";

// ["string","null"] becomes "string", while "mode" and "ref", which have no type, get a
// description only and not an empty type. $schema, $defs, the enum and the $ref are all gone. No
// warning is due for "big", as reduction is the normal form here.
TEST_F(ToolSchemasE2ETest, ByDefaultTheReductionReadsTypeListsAndLeavesNoEmptyType) {
  AgentProcess p(BuildPath("tev-agent"), env(""));
  auto got = offered(p);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"srv_py", R"({"properties":{"mode":{"description":""},"q":{"description":"query","type":"string"},)"
                                R"("ref":{"description":""}},"required":["q"],"type":"object"})"},
                     {"srv_plain", kPlain},
                     {"srv_big", kReducedBig}}));
  EXPECT_EQ(p.Count("Warning"), 0u) << ::testing::PrintToString(p.Texts());
}

// Apart from $schema, "py" keeps everything, and "plain" gets no description added. Only "big"
// falls back, to the same reduced text as in the default form.
TEST_F(ToolSchemasE2ETest, FullSchemasGoWholeAndAnOversizedOneReducedWithOneLine) {
  AgentProcess p(BuildPath("tev-agent"), env("full"));
  auto got = offered(p);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"srv_py", R"({"$defs":{"R":{"properties":{"n":{"type":"integer"}},"type":"object"}},)"
                                R"("properties":{"mode":{"enum":["a","b"]},"q":{"description":"query","type":["string","null"]},)"
                                R"("ref":{"$ref":"#/$defs/R"}},"required":["q"],"type":"object"})"},
                     {"srv_plain", R"({"properties":{"s":{"type":"string"}},"type":"object"})"},
                     {"srv_big", kReducedBig}}));
  // Once for the listing, not once per model request.
  EXPECT_EQ(p.Count("Warning: Schema of tool 'srv.big' is " + std::to_string(kBigSchemaBytes) +
                    " bytes, over 65536; sending it reduced"),
            1u)
      << ::testing::PrintToString(p.Texts());
  // The count above matches one exact line; this one shows that no other warning came with it.
  EXPECT_EQ(p.Count("Warning"), 1u);
}

// A misspelt form is refused with exit status 1 and a last line that quotes it, instead of falling
// back to the default.
TEST_F(ToolSchemasE2ETest, AnyOtherValueStopsTheStart) {
  AgentProcess p(BuildPath("tev-agent"), env("whole"));
  ASSERT_EQ(p.WaitExit(10s), 1);
  EXPECT_EQ(p.Texts().back(), "Failed to load configuration: TEV_TOOL_SCHEMAS environment variable must be "
                              "\"reduced\" or \"full\", not \"whole\"");
  // The platform has received nothing, so the refusal comes before any exchange with it.
  EXPECT_EQ(platform.Messages().size(), 0u);
}

}  // namespace
}  // namespace tev
