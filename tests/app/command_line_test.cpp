/*
 * Checks how an argument list turns into a result of plain values: whether to run, an exit status,
 * texts for the two output streams and the server name given to auth. No process is started, as
 * the parser returns its texts instead of printing them. The help text is checked twice, once
 * setting by setting against the table it is built from and once as a whole against a literal. A
 * change to a setting's name, description or default therefore has to be made in that literal too.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/settings.h"
#include "base/format.h"

namespace tev {
namespace {

// After auth NAME, run is false, the status is 0 and both texts are empty, so a non-empty
// authServer is the one sign of what was asked for.
TEST(CommandLineTest, ArgumentsAndWhatTheyDo) {
  const char* kAuthUsage = "tev-agent: usage: tev-agent auth NAME, NAME a server of the server file; see tev-agent --help\n";
  // The first argument decides: after a known flag the second one is reported as unexpected, while
  // an unknown first one is reported itself. So --version --help names --help, and x --help names
  // x. The word auth counts in first place alone, and whatever single non-empty word follows is
  // taken as a name, even --help.
  struct Case {
    std::vector<std::string> args;
    bool run;
    int status;
    const char* outStart;
    const char* err;
    // Rows that leave this out expect no server name.
    const char* authServer = "";
  } cases[] = {
      {{}, true, 0, "", ""},
      {{"--version"}, false, 0, "tev-agent ", ""},
      {{"--help"}, false, 0, "tev-agent takes part", ""},
      {{"-h"}, false, 0, "tev-agent takes part", ""},
      {{"--verbose"}, false, 2, "", "tev-agent: unexpected argument \"--verbose\"; see tev-agent --help\n"},
      {{"-v"}, false, 2, "", "tev-agent: unexpected argument \"-v\"; see tev-agent --help\n"},
      {{""}, false, 2, "", "tev-agent: unexpected argument \"\"; see tev-agent --help\n"},
      {{"run"}, false, 2, "", "tev-agent: unexpected argument \"run\"; see tev-agent --help\n"},
      {{"--version", "--help"}, false, 2, "", "tev-agent: unexpected argument \"--help\"; see tev-agent --help\n"},
      {{"--help", "x"}, false, 2, "", "tev-agent: unexpected argument \"x\"; see tev-agent --help\n"},
      {{"x", "--help"}, false, 2, "", "tev-agent: unexpected argument \"x\"; see tev-agent --help\n"},
      {{"auth", "files"}, false, 0, "", "", "files"},
      {{"auth", "--help"}, false, 0, "", "", "--help"},
      {{"auth"}, false, 2, "", kAuthUsage},
      {{"auth", ""}, false, 2, "", kAuthUsage},
      {{"auth", "a", "b"}, false, 2, "", kAuthUsage},
      {{"--help", "auth"}, false, 2, "", "tev-agent: unexpected argument \"auth\"; see tev-agent --help\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatList(c.args));
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.run, c.run);
    EXPECT_EQ(cl.status, c.status);
    EXPECT_EQ(cl.out.rfind(c.outStart, 0), 0u) << cl.out;
    // An empty prefix matches any text, so rows without expected output need this exact check as
    // well.
    if (*c.outStart == 0) {
      EXPECT_EQ(cl.out, "");
    }
    EXPECT_EQ(cl.err, c.err);
    EXPECT_EQ(cl.authServer, c.authServer);
  }
}

TEST(CommandLineTest, VersionIsTheProjectVersionOnOneLine) {
  CommandLine cl = ParseCommandLine({"--version"});
  EXPECT_EQ(cl.out, std::string("tev-agent ") + Version() + "\n");
  // major.minor.patch, as CMake's project(VERSION) holds it.
  std::string v = Version();
  ASSERT_FALSE(v.empty());
  // Two dots and nothing but digits around them: 1.4.0 would pass, 1.4 or 1.4.0-rc1 would not.
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
  EXPECT_EQ(v.find_first_not_of("0123456789."), std::string::npos) << v;
}

TEST(CommandLineTest, HelpListsEverySettingWithItsDefaultAndTheReadme) {
  std::string help = HelpText("/opt/x/share/doc/tev-agent/README.md");
  EXPECT_NE(help.find(".env"), std::string::npos);
  EXPECT_NE(help.find("environment"), std::string::npos);
  EXPECT_NE(help.find("More in /opt/x/share/doc/tev-agent/README.md\n"), std::string::npos);
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.name);
    // The line start, the two blanks and the trailing blank keep the search from hitting a mention
    // in running text or a longer name: OPENAI_MAX_TOKENS must not be found in the line of
    // OPENAI_MAX_TOKENS_PARAM.
    size_t at = help.find(std::string("\n  ") + s.name + " ");
    ASSERT_NE(at, std::string::npos);
    // The match starts at the newline before the setting's line, so the line begins at at + 1.
    // With at 10 and the next newline at 50 the length is 50 - 10 - 1 = 39, which leaves the
    // newline out.
    std::string line = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
    // Settings with an empty default text have no bracketed value to look for; their lines say in
    // words that they are required or what happens without them.
    if (*s.defaultText) {
      EXPECT_NE(line.find(std::string("[") + s.defaultText + "]"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(help.back(), '\n');
}

// Scripts and people read --help: it stays as it is, byte for byte, while the
// settings table behind it changes shape.
TEST(CommandLineTest, HelpTextIsUnchanged) {
  // The text starts right after the opening parenthesis and ends with the newline before the
  // closing one, so neither may move. Nothing in it is an escape, and a closing parenthesis
  // directly followed by a quote would end the literal early.
  const char* want = R"(tev-agent takes part in a TEV team platform as one of its users: it logs in,
subscribes to the platform's events and answers each one with a language
model behind an OpenAI-compatible Chat Completions API, acting through the
platform's MCP tools and those of external MCP servers.

Usage: tev-agent             run until SIGINT or SIGTERM (log on standard error)
       tev-agent --help      show this text
       tev-agent --version   show the version
       tev-agent auth NAME   authorize the server file's remote MCP server NAME
                             once, in a browser (OAuth), and exit

Settings come from the environment. A .env file in the working directory
fills in variables that are not set; MCP_CONFIG_PATH may name a JSON file
of external MCP servers (the "mcpServers" format).

Settings (default in brackets):
  TEV_URL                    base URL of the platform (required)
  TEV_USERNAME               e-mail address to log in with (required)
  TEV_PASSWORD               password of that account (required)
  OPENAI_API_KEY             API key of the model service (required; any text for a local server)
  OPENAI_MODEL               model name [gpt-4]
  OPENAI_BASE_URL            base URL of an OpenAI-compatible service (default: the public API)
  OPENAI_TEMPERATURE         sampling temperature; 0 is the service's default [0]
  OPENAI_MAX_TOKENS          token limit of each reply; 0 is the service's default [4096]
  OPENAI_MAX_TOKENS_PARAM    name of the token limit: max_tokens or max_completion_tokens [max_tokens]
  OPENAI_TIMEOUT             seconds one model request may take; 0 for no limit [600]
  OPENAI_ORG_ID              organization sent as OpenAI-Organization (default: none)
  OPENAI_PROJECT_ID          project sent as OpenAI-Project (default: none)
  OPENAI_EXTRA_HEADERS       JSON object of more headers for the model service (default: none)
  TEV_AGENT_NAME             the agent's name [AI Assistant]
  TEV_AGENT_SPECIALIZATION   what it specialises in [general assistance]
  TEV_AGENT_VALUES           what it values [helpfulness, accuracy, and collaboration]
  TEV_AGENT_GOALS            its goals [help teammates accomplish their goals and contribute to the team's success]
  TEV_SYSTEM_PROMPT_FILE     file whose text replaces the system prompt's instructions (default: none)
  TEV_MAX_QUEUE_SIZE         capacity of each of the two event queues [100]
  TEV_MAX_ITERATIONS         most model calls for one event [10]
  TEV_PARALLEL_TOOL_CALLS    tool calls of one model reply run at once (1 to 32) [1]
  TEV_WORKERS                events answered at once, 1 to 64 [1]
  TEV_ORDER_KEY              JSON pointer to the order key in an event (with TEV_WORKERS above 1) [/id]
  MCP_CONFIG_PATH            the external MCP server file (default: none)
  TEV_MCP_TIMEOUT            seconds each MCP request waits for its answer, restarted by a tool's progress [30]
  TEV_MCP_MAX_CALL_TIME      seconds one MCP tool call may last, whatever its progress [600]
  TEV_LLM_MAX_RETRIES        retries of a transient model failure [3]
  TEV_LLM_RETRY_DELAY        seconds before the first retry, doubling [1]
  TEV_MCP_RECONNECT_DELAY    seconds between reconnection attempts [5]
  TEV_MAX_TOOL_RESULT_BYTES  most bytes of one tool result given to the model; 0 for all [1048576]
  TEV_TOOL_SCHEMAS           reduced or full: what the model is given of tool schemas [reduced]
  TEV_MCP_RESUME             false or 0: a dropped stream asks for a restart instead of resuming [true]
  TEV_METRICS_ADDR           host:port for GET /healthz and /metrics; ":port" is loopback (default: off)
  TEV_VERBOSE                true or 1: log the configuration at start-up and each event's figures [false]

More in /opt/x/share/doc/tev-agent/README.md
)";
  // The path passed here has to be the one in the last line of the literal.
  EXPECT_EQ(HelpText("/opt/x/share/doc/tev-agent/README.md"), want);
}

}  // namespace
}  // namespace tev
