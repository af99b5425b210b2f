/*
 * Exercises the reading of the agent's configuration from the process environment and from .env
 * files. Tests set real variables, call a lookup, LoadConfig or a .env loader, and compare the
 * result, the error and the captured log lines. A .env file takes effect by putting its statements
 * into the environment, where LoadConfig then finds them, so the file has to be loaded first.
 * Environment and working directory belong to the whole process, so the fixture saves both and
 * puts them back, and these tests cannot run at the same time in one process.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

// POSIX offers no call to list the environment, so the array itself is walked. The declaration has
// to stay outside the namespaces to name the C library's variable.
extern char** environ;

namespace tev {
namespace {

using Env = std::map<std::string, std::string>;

using tev::testing::LogCapture;

constexpr char kNoDotEnv[] = "No .env file found, using environment variables";

// Cleared before a test, and again between the rows of some tables. A setting whose default a test
// relies on belongs in this list, or a value exported in the developer's shell would leak into the
// result.
const char* const kConfigVariables[] = {
    "TEV_URL",           "TEV_USERNAME",       "TEV_PASSWORD",        "OPENAI_API_KEY",
    "OPENAI_MODEL",      "OPENAI_TEMPERATURE", "OPENAI_BASE_URL",     "OPENAI_MAX_TOKENS",
    "TEV_AGENT_NAME",    "TEV_AGENT_SPECIALIZATION", "TEV_AGENT_VALUES", "TEV_AGENT_GOALS",
    "TEV_MAX_QUEUE_SIZE", "TEV_MAX_ITERATIONS", "MCP_CONFIG_PATH",     "TEV_LLM_MAX_RETRIES",
    "TEV_LLM_RETRY_DELAY", "TEV_MCP_RECONNECT_DELAY", "OPENAI_TIMEOUT",
    "TEV_MAX_TOOL_RESULT_BYTES", "TEV_MCP_RESUME", "TEV_TOOL_SCHEMAS", "TEV_PARALLEL_TOOL_CALLS",
    "TEV_WORKERS", "TEV_ORDER_KEY",
};

// Returns a copy, which stays valid while the tests go on to change the environment.
Env snapshotEnv() {
  Env env;
  for (char** e = environ; *e; e++) {
    std::string entry(*e);
    // The first equals sign ends the name, so a value may hold more of them: A=b=c gives A the
    // value b=c. An entry without one is skipped.
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

void restoreEnv(const Env& want) {
  // Walks a snapshot and not environ itself, because unsetenv moves the entries of that array
  // while the loop would be reading it.
  for (const auto& [k, v] : snapshotEnv())
    if (!want.count(k)) unsetenv(k.c_str());
  // Overwriting puts back variables that a test altered as well as those it removed.
  for (const auto& [k, v] : want) setenv(k.c_str(), v.c_str(), 1);
}

// What changed from before to after: new or altered variables with their values.
Env envChanges(const Env& before, const Env& after) {
  // With A=1, B=2 before and A=1, B=3, C=4 after, the result is B=3 and C=4. A variable that
  // vanished is listed with a marker for its value, so it cannot pass as no change.
  Env changed;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    if (it == before.end() || it->second != v) changed[k] = v;
  }
  for (const auto& [k, v] : before)
    if (!after.count(k)) changed[k] = "<removed>";
  return changed;
}

// Every test starts from an environment without any configuration variable and
// gets the whole environment and working directory back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to be taken before anything is cleared, as TearDown restores from it.
    saved_ = snapshotEnv();
    for (const char* name : kConfigVariables) unsetenv(name);
    // Names starting with DE_ are the ones most .env tests define. A leftover from outside would
    // win over the file and hide what the file sets.
    for (const auto& [k, v] : saved_)
      if (k.rfind("DE_", 0) == 0) unsetenv(k.c_str());
    // mkdtemp writes the final name over the six X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/tev-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cwd_ = std::filesystem::current_path();
  }

  void TearDown() override {
    // Leaves the temporary directory before it is deleted, since a test may have made it the
    // working directory.
    std::filesystem::current_path(cwd_);
    restoreEnv(saved_);
    // With an error code passed in, a directory that cannot be deleted does not throw out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // LoadConfig stops with an error when one of these four is missing, so tests of optional
  // settings call this first.
  void setRequired() {
    setenv("TEV_URL", "https://tev.example", 1);
    setenv("TEV_USERNAME", "agent@example.com", 1);
    setenv("TEV_PASSWORD", "secret", 1);
    setenv("OPENAI_API_KEY", "sk-test", 1);
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. A second write to the same name replaces the first, and binary mode
    // keeps \r\n as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  Env saved_;
  std::string dir_;
  std::filesystem::path cwd_;
};

// ---- lookups ----

TEST_F(ConfigTest, IntegerLookupTakesOnlyAWholeDecimalInteger) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    int64_t want;
  };
  // The fallback of 100 is the value of no valid row, so getting it proves that the text was
  // refused. One sign is allowed and leading zeros stay decimal, so 007 is 7. Both ends of the
  // 64-bit range are accepted, and one step beyond them gives the fallback and not the nearest
  // limit.
  const Case cases[] = {
      {std::nullopt, 100},
      {"", 100},
      {"20", 20},
      {"+20", 20},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 100},
      {"-9223372036854775809", 100},
      {"99999999999999999999", 100},
      {"abc", 100},
      {"12abc", 100},
      {" 20", 100},
      {"20 ", 100},
      {"1.5", 100},
      {"1e3", 100},
      {"10s", 100},
      {"1_000", 100},
      {"1,000", 100},
      {"0x10", 100},
      {"+", 100},
      {"-", 100},
      {"+-5", 100},
      {"-+5", 100},
      {"--5", 100},
      {"++5", 100},
  };
  // One capture spans the whole loop, so the check after it covers all the rows. The lookup falls
  // back silently; a warning about such a value is LoadConfig's doing, as later tests show.
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    // Unset and set to an empty text are different states of the environment, and both have to
    // give the fallback.
    if (c.value)
      setenv("TEV_MAX_QUEUE_SIZE", c.value->c_str(), 1);
    else
      unsetenv("TEV_MAX_QUEUE_SIZE");
    EXPECT_EQ(getEnvIntWithDefault("TEV_MAX_QUEUE_SIZE", 100), c.want);
  }
  EXPECT_TRUE(log.Lines().empty()) << "bad numbers fall back without a word";
}

TEST_F(ConfigTest, FloatLookupTakesOnlyADecimalNumberInRange) {
  struct Case {
    std::optional<std::string> value;
    double want;
  };
  const double def = 0.25;
  // A number too small for a double becomes 0, but one too large is refused: 1000e306 is 1e309,
  // above the largest double of about 1.8e308. Infinity, NaN and hexadecimal forms are refused
  // although strtod would take them, and so is any blank or trailing text.
  const Case cases[] = {
      {std::nullopt, def},
      {"", def},
      {"0.7", 0.7},
      {"1", 1},
      {".5", 0.5},
      {"5.", 5},
      {"1e-1", 0.1},
      {"1E2", 100},
      {"-0.5", -0.5},
      {"+0.5", 0.5},
      {"+.5e+1", 5},
      {"007.5", 7.5},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0},
      {"0.00000000001e-400", 0},
      {"1e400", def},
      {"-1e400", def},
      {"1000e306", def},
      {"1e99999999999999999999", def},
      {"word", def},
      {"inf", def},
      {"-inf", def},
      {"+inf", def},
      {"infinity", def},
      {"nan", def},
      {"NaN", def},
      {"0x10", def},
      {"0x1p3", def},
      {"1.5abc", def},
      {" 1", def},
      {"1 ", def},
      {"1e", def},
      {"1e+", def},
      {"e5", def},
      {".", def},
      {"-", def},
      {"+", def},
      {"+-1", def},
      {"1..2", def},
      {"1,5", def},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    if (c.value)
      setenv("OPENAI_TEMPERATURE", c.value->c_str(), 1);
    else
      unsetenv("OPENAI_TEMPERATURE");
    // The comparison is exact, so the parsed number must round to the same double as the literal
    // in the table.
    EXPECT_EQ(getEnvFloatWithDefault("OPENAI_TEMPERATURE", def), c.want);
  }
}

TEST_F(ConfigTest, TextLookupTreatsOnlyEmptyAsUnsetAndNeverTrims) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // A value of two blanks is kept as it is. Trimming it would leave an empty text and wrongly
  // bring in the default.
  const Case cases[] = {
      {std::nullopt, "dflt"},
      {"", "dflt"},
      {"  ", "  "},
      {" x ", " x "},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    if (c.value)
      setenv("TEV_AGENT_NAME", c.value->c_str(), 1);
    else
      unsetenv("TEV_AGENT_NAME");
    EXPECT_EQ(getEnvWithDefault("TEV_AGENT_NAME", "dflt"), c.want);
  }
}

// ---- LoadConfig ----

TEST_F(ConfigTest, RequiredVariablesReportOnlyTheFirstMissingInOrder) {
  struct Case {
    const char* name;
    Env set;
    std::string want;
  };
  // The order of the checks is URL, user name, password, API key, and an empty value counts as
  // missing. In the last row the queue size and the delay would each be refused on their own, yet
  // the missing user name is what gets reported.
  const Case cases[] = {
      {"nothing set", {}, "TEV_URL environment variable is required"},
      {"all but url",
       {{"TEV_USERNAME", "u"}, {"TEV_PASSWORD", "p"}, {"OPENAI_API_KEY", "k"}},
       "TEV_URL environment variable is required"},
      {"url only", {{"TEV_URL", "x"}}, "TEV_USERNAME environment variable is required"},
      {"url and user", {{"TEV_URL", "x"}, {"TEV_USERNAME", "u"}}, "TEV_PASSWORD environment variable is required"},
      {"key missing",
       {{"TEV_URL", "x"}, {"TEV_USERNAME", "u"}, {"TEV_PASSWORD", "p"}},
       "OPENAI_API_KEY environment variable is required"},
      {"password empty",
       {{"TEV_URL", "x"}, {"TEV_USERNAME", "u"}, {"TEV_PASSWORD", ""}, {"OPENAI_API_KEY", "k"}},
       "TEV_PASSWORD environment variable is required"},
      {"url empty", {{"TEV_URL", ""}}, "TEV_URL environment variable is required"},
      {"required checked before rejections",
       {{"TEV_URL", "x"}, {"TEV_MAX_QUEUE_SIZE", "-1"}, {"TEV_LLM_RETRY_DELAY", "99999999999"}},
       "TEV_USERNAME environment variable is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a cleared list, as the variables of the row before are still set.
    for (const char* name : kConfigVariables) unsetenv(name);
    for (const auto& [k, v] : c.set) setenv(k.c_str(), v.c_str(), 1);
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

TEST_F(ConfigTest, DefaultsFillEveryOptionalField) {
  // With nothing but the required variables set, the remaining fields checked below have to show
  // their defaults. The same defaults stand in the help text that command_line_test.cpp pins, so
  // the two change together.
  setRequired();
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->TEVURL, "https://tev.example");
  EXPECT_EQ(cfg->TEVUsername, "agent@example.com");
  EXPECT_EQ(cfg->TEVPassword, "secret");
  EXPECT_EQ(cfg->OpenAIKey, "sk-test");
  EXPECT_EQ(cfg->OpenAIModel, "gpt-4");
  EXPECT_EQ(cfg->OpenAITemperature, 0);
  EXPECT_EQ(cfg->OpenAIBaseURL, "");
  EXPECT_EQ(cfg->OpenAIMaxTokens, 4096);
  EXPECT_EQ(cfg->AgentName, "AI Assistant");
  EXPECT_EQ(cfg->Specialization, "general assistance");
  EXPECT_EQ(cfg->Values, "helpfulness, accuracy, and collaboration");
  EXPECT_EQ(cfg->Goals, "help teammates accomplish their goals and contribute to the team's success");
  EXPECT_EQ(cfg->MaxQueueSize, 100);
  EXPECT_EQ(cfg->MaxIterations, 10);
  EXPECT_EQ(cfg->ParallelToolCalls, 1);
  EXPECT_EQ(cfg->MCPConfigPath, "");
  EXPECT_EQ(cfg->LLMMaxRetries, 3);
  EXPECT_EQ(cfg->LLMRetryDelay, std::chrono::seconds(1));
  EXPECT_EQ(cfg->MCPReconnectDelay, std::chrono::seconds(5));
  EXPECT_EQ(cfg->OpenAITimeout, std::chrono::seconds(600));
  EXPECT_EQ(cfg->MaxToolResultBytes, 1048576);
  EXPECT_EQ(cfg->ToolSchemas, "reduced");
  EXPECT_TRUE(cfg->MCPResume);
}

TEST_F(ConfigTest, ToolSchemasTakeOnlyTheirTwoWords) {
  setRequired();
  // Doubles as the marker of the rows that must fail. A bad word here makes LoadConfig return an
  // error, unlike a bad boolean or number, which costs a warning. The words are matched exactly,
  // without trimming or folding case. A refused text of 100 bytes is quoted by its first 64,
  // followed by the full length.
  const std::string refused = "TEV_TOOL_SCHEMAS environment variable must be \"reduced\" or \"full\", not ";
  const struct {
    std::string value;
    std::string want;  // the field, or the error when it starts with the refusal
  } cases[] = {
      {"", "reduced"},
      {"reduced", "reduced"},
      {"full", "full"},
      {"Full", refused + "\"Full\""},
      {" full", refused + "\" full\""},
      {"none", refused + "\"none\""},
      {std::string(100, 'x'), refused + "\"" + std::string(64, 'x') + "... (100 bytes)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TEV_TOOL_SCHEMAS", c.value.c_str(), 1);
    auto cfg = LoadConfig();
    // An expectation that starts with the refusal text means that loading fails; any other is the
    // value of the field.
    if (c.want.rfind(refused, 0) == 0) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.want);
    } else {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message();
      EXPECT_EQ(cfg->ToolSchemas, c.want);
    }
  }
}

TEST_F(ConfigTest, ResumeIsOnUnlessAFalseWordTurnsItOff) {
  setRequired();
  // Starts with the quote that closes the value, so a row adds the text up to and including the
  // value.
  const std::string warning = "\" is not a valid boolean; using the default true";
  // Case does not matter for the accepted words, but blanks do: 1 is true, while a blank before it
  // makes the value invalid. An invalid word leaves the setting on, because it falls back to the
  // default and not to false.
  const struct {
    const char* value;
    bool on;
    std::string warning;  // the whole line, "" for none
  } cases[] = {
      {"", true, ""},        {"true", true, ""},   {"1", true, ""},     {"TRUE", true, ""},
      {"yes", true, ""},     {"On", true, ""},     {"false", false, ""}, {"0", false, ""},
      {"FALSE", false, ""},  {"No", false, ""},    {"off", false, ""},
      {" 1", true, "Warning: TEV_MCP_RESUME=\" 1" + warning},
      {"nope", true, "Warning: TEV_MCP_RESUME=\"nope" + warning},
      {"2", true, "Warning: TEV_MCP_RESUME=\"2" + warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TEV_MCP_RESUME", c.value, 1);
    // A fresh capture in each pass keeps the lines of earlier rows out of this row's comparison.
    LogCapture log;
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->MCPResume, c.on);
    if (c.warning.empty()) {
      // The text after << is evaluated when the check fails, and then there is at least one line,
      // so front() is never called on an empty list.
      EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
    } else {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.warning});
    }
  }
}

TEST_F(ConfigTest, ParallelToolCallsOutsideTheirBoundsWarnAndTakeTheDefault) {
  setRequired();
  // A value outside the bounds gives the default and is not moved to the nearest bound: 33 becomes
  // 1, not 32. Text that is no integer gets a different message.
  const std::string outside = "\" is outside 1..32; using the default 1";
  const struct {
    const char* value;
    int64_t calls;
    std::string warning;  // the whole line, "" for none
  } cases[] = {
      {"", 1, ""},
      {"1", 1, ""},
      {"4", 4, ""},
      {"32", 32, ""},
      {"0", 1, "Warning: TEV_PARALLEL_TOOL_CALLS=\"0" + outside},
      {"33", 1, "Warning: TEV_PARALLEL_TOOL_CALLS=\"33" + outside},
      {"-4", 1, "Warning: TEV_PARALLEL_TOOL_CALLS=\"-4" + outside},
      {"four", 1, "Warning: TEV_PARALLEL_TOOL_CALLS=\"four\" is not a valid integer; using the default 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("TEV_PARALLEL_TOOL_CALLS", c.value, 1);
    LogCapture log;
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->ParallelToolCalls, c.calls);
    if (c.warning.empty()) {
      EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
    } else {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.warning});
    }
  }
}

TEST_F(ConfigTest, EveryFieldReadsItsOwnVariableUnvalidated) {
  setRequired();
  // Each value differs from its field's default, so a field that read the wrong variable or none
  // would show. Values that make little sense are kept as they are, such as a negative token limit
  // or a base URL that is no URL. 9223372036 is the largest whole number of seconds that still
  // fits in 64-bit nanoseconds.
  const Env set = {
      {"OPENAI_MODEL", "m"},          {"OPENAI_TEMPERATURE", "0.7"},   {"OPENAI_BASE_URL", "not a url"},
      {"OPENAI_MAX_TOKENS", "-7"},    {"TEV_AGENT_NAME", " Ada "},     {"TEV_AGENT_SPECIALIZATION", "s"},
      {"TEV_AGENT_VALUES", "v"},      {"TEV_AGENT_GOALS", "g"},        {"TEV_MAX_QUEUE_SIZE", "0"},
      {"TEV_MAX_ITERATIONS", "-2"},   {"MCP_CONFIG_PATH", "./m.json"}, {"TEV_LLM_MAX_RETRIES", "11"},
      {"TEV_LLM_RETRY_DELAY", "-1"},  {"TEV_MCP_RECONNECT_DELAY", "9223372036"}, {"OPENAI_TIMEOUT", "0"},
      {"TEV_MAX_TOOL_RESULT_BYTES", "7"},
  };
  for (const auto& [k, v] : set) setenv(k.c_str(), v.c_str(), 1);
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->OpenAIModel, "m");
  EXPECT_EQ(cfg->OpenAITemperature, 0.7);
  EXPECT_EQ(cfg->OpenAIBaseURL, "not a url");
  EXPECT_EQ(cfg->OpenAIMaxTokens, -7);
  EXPECT_EQ(cfg->AgentName, " Ada ");
  EXPECT_EQ(cfg->Specialization, "s");
  EXPECT_EQ(cfg->Values, "v");
  EXPECT_EQ(cfg->Goals, "g");
  EXPECT_EQ(cfg->MaxQueueSize, 0);
  EXPECT_EQ(cfg->MaxIterations, -2);
  EXPECT_EQ(cfg->MCPConfigPath, "./m.json");
  EXPECT_EQ(cfg->LLMMaxRetries, 11);
  // A negative retry delay is accepted, whereas a negative OPENAI_TIMEOUT is an error.
  EXPECT_EQ(cfg->LLMRetryDelay, std::chrono::seconds(-1));
  EXPECT_EQ(cfg->MCPReconnectDelay, std::chrono::seconds(9223372036));
  EXPECT_EQ(cfg->OpenAITimeout, std::chrono::seconds(0));
  EXPECT_EQ(cfg->MaxToolResultBytes, 7);
}

TEST_F(ConfigTest, BadOptionalValuesWarnAndFallBackToDefaults) {
  setRequired();
  // Five of these are malformed and get a warning each. The sixth, the empty agent name, takes its
  // default without one. The blank before 5s is enough to make that duration invalid.
  const Env set = {
      {"TEV_AGENT_NAME", ""},           {"OPENAI_TEMPERATURE", "warm"}, {"TEV_MAX_QUEUE_SIZE", "12abc"},
      {"TEV_LLM_RETRY_DELAY", "1.5x"},  {"TEV_MCP_RECONNECT_DELAY", " 5s"}, {"OPENAI_TIMEOUT", "30x"},
  };
  for (const auto& [k, v] : set) setenv(k.c_str(), v.c_str(), 1);
  LogCapture log;
  // Loading still succeeds: a malformed optional value costs a warning and not the start.
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->AgentName, "AI Assistant");
  EXPECT_EQ(cfg->OpenAITemperature, 0);
  EXPECT_EQ(cfg->MaxQueueSize, 100);
  EXPECT_EQ(cfg->LLMRetryDelay, std::chrono::seconds(1));
  EXPECT_EQ(cfg->MCPReconnectDelay, std::chrono::seconds(5));
  EXPECT_EQ(cfg->OpenAITimeout, std::chrono::seconds(600));
  // In the order --help lists the settings; an empty text is simply unset.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Warning: OPENAI_TEMPERATURE=\"warm\" is not a valid number; using the default 0",
                             "Warning: OPENAI_TIMEOUT=\"30x\" is not a valid duration; using the default 600s",
                             "Warning: TEV_MAX_QUEUE_SIZE=\"12abc\" is not a valid integer; using the default 100",
                             "Warning: TEV_LLM_RETRY_DELAY=\"1.5x\" is not a valid duration; using the default 1s",
                             "Warning: TEV_MCP_RECONNECT_DELAY=\" 5s\" is not a valid duration; using the default 5s",
                         }));
}

TEST_F(ConfigTest, WorkersAndOrderKeyOutsideTheirBoundsWarnAndTakeTheDefault) {
  // A JSON pointer starts with a slash, and a tilde in it may be followed by 0 or 1 alone. So id
  // and /a~2 are refused, while /a~1b is valid and is stored with its escape untouched. As with
  // the parallel tool calls, a worker count outside the bounds becomes the default 1: 65 gives 1,
  // not 64.
  const struct {
    const char* workers;
    const char* orderKey;
    int64_t wantWorkers;
    const char* wantKey;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", "", 1, "/id", {}},
      {"8", "/task/id", 8, "/task/id", {}},
      {"64", "", 64, "/id", {}},
      {"1", "/a~1b", 1, "/a~1b", {}},
      {"0", "", 1, "/id", {"Warning: TEV_WORKERS=\"0\" is outside 1..64; using the default 1"}},
      {"65", "", 1, "/id", {"Warning: TEV_WORKERS=\"65\" is outside 1..64; using the default 1"}},
      {"-3", "", 1, "/id", {"Warning: TEV_WORKERS=\"-3\" is outside 1..64; using the default 1"}},
      {"many", "", 1, "/id", {"Warning: TEV_WORKERS=\"many\" is not a valid integer; using the default 1"}},
      {"", "id", 1, "/id", {"Warning: TEV_ORDER_KEY=\"id\" is not a JSON pointer; using the default /id"}},
      {"", "/a~2", 1, "/id", {"Warning: TEV_ORDER_KEY=\"/a~2\" is not a JSON pointer; using the default /id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.workers) + " " + c.orderKey);
    // Repeated in each pass, though the required variables are not touched by the rows.
    setRequired();
    setenv("TEV_WORKERS", c.workers, 1);
    setenv("TEV_ORDER_KEY", c.orderKey, 1);
    LogCapture log;
    auto cfg = LoadConfig();
    unsetenv("TEV_WORKERS");
    unsetenv("TEV_ORDER_KEY");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->Workers, c.wantWorkers);
    EXPECT_EQ(cfg->OrderKey, c.wantKey);
    EXPECT_EQ(log.Lines(), c.warnings);
  }
}

TEST_F(ConfigTest, DurationsTakeSecondsOrAUnit) {
  using std::chrono::milliseconds;
  // A number without a unit means seconds. The units are lower case, one per value, and there is
  // no unit for days; exponents are refused as well. Too large is reported apart from malformed,
  // which lets LoadConfig reject the one and merely warn about the other.
  const struct {
    const char* text;
    // For a row marked as too large this is not looked at, since the loop moves on once the flag
    // has been compared.
    std::optional<int64_t> ms;  // nullopt: does not parse
    bool tooLarge = false;
  } cases[] = {
      {"30", 30000},  {"30s", 30000},  {"500ms", 500},       {"1.5m", 90000}, {"2h", 7200000},
      {"0", 0},       {"+7s", 7000},   {"-1", -1000},        {".5s", 500},    {"1.", 1000},
      {"1.0005s", 1000},  // below the millisecond is dropped
      {"0.1ms", 0},   {"", std::nullopt}, {"s", std::nullopt}, {".", std::nullopt}, {"30x", std::nullopt},
      {"30 s", std::nullopt}, {" 30", std::nullopt}, {"30S", std::nullopt}, {"1e3", std::nullopt},
      {"1d", std::nullopt}, {"1m30s", std::nullopt}, {"--1", std::nullopt}, {"inf", std::nullopt},
      // The bound is the same instant in every unit: nanoseconds that fit 64 bits.
      {"9223372036854ms", 9223372036854}, {"9223372036854.9ms", 9223372036854},
      {"9223372036855ms", std::nullopt, true}, {"9223372037s", std::nullopt, true},
      {"2562048h", std::nullopt, true}, {"-9223372037", std::nullopt, true},
      {"99999999999999999999999", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reset for each row, so a flag left over from the row before cannot satisfy the check.
    bool tooLarge = false;
    auto got = ParseDuration(c.text, &tooLarge);
    EXPECT_EQ(tooLarge, c.tooLarge);
    if (c.tooLarge) continue;
    // Has to stop the test on a mismatch, because the line below dereferences the result when a
    // value is expected.
    ASSERT_EQ(got.has_value(), c.ms.has_value());
    if (c.ms) {
      EXPECT_EQ(*got, milliseconds(*c.ms));
    }
  }
  // The same forms have to reach the fields through LoadConfig: 1.5m for TEV_MCP_TIMEOUT becomes
  // 90 seconds.
  setRequired();
  setenv("OPENAI_TIMEOUT", "30s", 1);
  setenv("TEV_MCP_RECONNECT_DELAY", "500ms", 1);
  setenv("TEV_MCP_TIMEOUT", "1.5m", 1);
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->OpenAITimeout, std::chrono::seconds(30));
  EXPECT_EQ(cfg->MCPReconnectDelay, milliseconds(500));
  EXPECT_EQ(cfg->MCPTimeout, std::chrono::seconds(90));
  unsetenv("TEV_MCP_TIMEOUT");
}

TEST_F(ConfigTest, WarningsQuoteTheValueUnambiguously) {
  // Quotes, backslashes and control characters are escaped, so a value cannot break up or fake a
  // log line. Valid UTF-8 stays readable, but bytes that form no character are written in
  // hexadecimal: C3 followed by A9 is kept, while a lone C3 becomes \xc3.
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"warm", "\"warm\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF\xC3", "\"\\xff\\xc3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QuoteText(c.text), c.quoted);
  }
  setRequired();
  // The value is 101 bytes long, counting the newline at its end. The warning shows the first 64
  // and the full length, so the newline does not appear in it.
  setenv("OPENAI_TEMPERATURE", (std::string(100, 'w') + "\n").c_str(), 1);
  LogCapture log;
  ASSERT_TRUE(LoadConfig().ok());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Warning: OPENAI_TEMPERATURE=\"" + std::string(64, 'w') +
                                                  "... (101 bytes)\" is not a valid number; using the default 0"});
  unsetenv("OPENAI_TEMPERATURE");
}

TEST_F(ConfigTest, RejectsNegativeQueueSizeAndDelaysOverflowingNanoseconds) {
  struct Case {
    Env set;
    std::string want;  // empty: accepted
  };
  // 9223372037 seconds is 9223372037000000000 nanoseconds, more than the 9223372036854775807 that
  // 64 bits hold, so it is refused, while one second less passes. The negative bound mirrors this
  // and gives the same message. Both delays may be negative; the queue size, the result limit and
  // the model timeout may not, though 0 is accepted for all three.
  const Case cases[] = {
      {{{"TEV_MAX_QUEUE_SIZE", "-1"}}, "TEV_MAX_QUEUE_SIZE environment variable must not be negative"},
      {{{"TEV_MAX_QUEUE_SIZE", "0"}}, ""},
      {{{"TEV_LLM_RETRY_DELAY", "9223372036"}}, ""},
      {{{"TEV_LLM_RETRY_DELAY", "-9223372036"}}, ""},
      {{{"TEV_LLM_RETRY_DELAY", "9223372037"}}, "TEV_LLM_RETRY_DELAY environment variable is too large"},
      {{{"TEV_LLM_RETRY_DELAY", "-9223372037"}}, "TEV_LLM_RETRY_DELAY environment variable is too large"},
      {{{"TEV_LLM_RETRY_DELAY", "9223372036854775807"}}, "TEV_LLM_RETRY_DELAY environment variable is too large"},
      {{{"TEV_MCP_RECONNECT_DELAY", "9223372036"}}, ""},
      {{{"TEV_MCP_RECONNECT_DELAY", "9223372037"}}, "TEV_MCP_RECONNECT_DELAY environment variable is too large"},
      {{{"TEV_MCP_RECONNECT_DELAY", "-9223372037"}}, "TEV_MCP_RECONNECT_DELAY environment variable is too large"},
      {{{"OPENAI_TIMEOUT", "-1"}}, "OPENAI_TIMEOUT environment variable must not be negative"},
      {{{"TEV_MAX_TOOL_RESULT_BYTES", "-1"}}, "TEV_MAX_TOOL_RESULT_BYTES environment variable must not be negative"},
      {{{"TEV_MAX_TOOL_RESULT_BYTES", "0"}}, ""},
      {{{"OPENAI_TIMEOUT", "0"}}, ""},
      {{{"OPENAI_TIMEOUT", "9223372036"}}, ""},
      {{{"OPENAI_TIMEOUT", "9223372037"}}, "OPENAI_TIMEOUT environment variable is too large"},
      {{{"TEV_MAX_QUEUE_SIZE", "-1"}, {"TEV_LLM_RETRY_DELAY", "9223372037"}},
       "TEV_MAX_QUEUE_SIZE environment variable must not be negative"},
      {{{"TEV_LLM_RETRY_DELAY", "9223372037"}, {"TEV_MCP_RECONNECT_DELAY", "9223372037"}},
       "TEV_LLM_RETRY_DELAY environment variable is too large"},
      // Of several, the first in Config's field order is named, not the first in --help.
      {{{"OPENAI_TIMEOUT", "-1"}, {"TEV_MAX_QUEUE_SIZE", "-1"}},
       "TEV_MAX_QUEUE_SIZE environment variable must not be negative"},
      {{{"OPENAI_TIMEOUT", "9223372037"}, {"TEV_MCP_RECONNECT_DELAY", "9223372037"}},
       "TEV_MCP_RECONNECT_DELAY environment variable is too large"},
      {{{"TEV_MAX_TOOL_RESULT_BYTES", "-1"}, {"OPENAI_TIMEOUT", "-1"}},
       "OPENAI_TIMEOUT environment variable must not be negative"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.set) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    // The list includes the four required variables, so they can be set only after it has been
    // cleared.
    for (const char* name : kConfigVariables) unsetenv(name);
    setRequired();
    for (const auto& [k, v] : c.set) setenv(k.c_str(), v.c_str(), 1);
    auto cfg = LoadConfig();
    if (c.want.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.want);
    }
  }
}

// ---- ".env" ----

TEST_F(ConfigTest, DotEnvSyntax) {
  // A row passes when the variables changed by loading are exactly those in want, so an unwanted
  // extra one fails it as well as a missing one.
  struct Case {
    const char* name;
    std::string text;
    std::optional<Env> want;  // nullopt: the file is invalid
  };
  // A reference sees the statements above it, and its name ends at the first character that is not
  // an upper-case letter, digit or underscore: $DE_Ab is the value of DE_A followed by b. An
  // unquoted value is cut at its last hash that follows a blank, before references are expanded,
  // so a hash brought in by a reference stays. The rows with nullopt mostly begin with a valid
  // statement, which must not be applied either.
  const Case cases[] = {
      {"plain statements", "DE_A=1\nDE_B=two words\n", Env{{"DE_A", "1"}, {"DE_B", "two words"}}},
      {"colon separator", "DE_A: 1\nDE_B:2", Env{{"DE_A", "1"}, {"DE_B", "2"}}},
      {"value keeps later separators", "DE_A=b:c=d", Env{{"DE_A", "b:c=d"}}},
      {"crlf line ends", "DE_A=1\r\nDE_B=2\r\n", Env{{"DE_A", "1"}, {"DE_B", "2"}}},
      {"lone cr stays in the value", "DE_A=x\ry\n", Env{{"DE_A", "x\ry"}}},
      {"blank lines and comments", "\n  \n# DE_X=1\n   \t# indented\nDE_A=1\n\t\n", Env{{"DE_A", "1"}}},
      {"empty file", "", Env{}},
      {"export prefix", "export DE_A=1\nexport\t  DE_B=2", Env{{"DE_A", "1"}, {"DE_B", "2"}}},
      {"export is a key without blanks after it", "export=1\nexportDE_A=2",
       Env{{"export", "1"}, {"exportDE_A", "2"}}},
      {"blanks around key and value", "  DE_A  =   x  y \t", Env{{"DE_A", "x  y"}}},
      {"letters digits dot underscore in key", "De.a_1=v", Env{{"De.a_1", "v"}}},
      {"empty values", "DE_A=\nDE_B=   \nDE_C=", Env{{"DE_A", ""}, {"DE_B", ""}, {"DE_C", ""}}},
      {"inline comment", "export DE_A=value # note", Env{{"DE_A", "value"}}},
      {"hash without blank before is kept", "DE_A=a#b", Env{{"DE_A", "a#b"}}},
      {"last hash after a blank starts the comment", "DE_A=a # b # c", Env{{"DE_A", "a # b"}}},
      {"tab before hash", "DE_A=a\t#x", Env{{"DE_A", "a"}}},
      {"comment right after separator", "DE_A= # note", Env{{"DE_A", ""}}},
      {"single quotes are literal", "DE_X=1\nDE_A='a $DE_X \\n # x'",
       Env{{"DE_X", "1"}, {"DE_A", "a $DE_X \\n # x"}}},
      {"single quotes span lines", "DE_A='one\ntwo'\nDE_B=2", Env{{"DE_A", "one\ntwo"}, {"DE_B", "2"}}},
      {"single quote after backslash does not close", "DE_A='it\\'s'", Env{{"DE_A", "it\\'s"}}},
      {"crlf inside quotes", "DE_A='a\r\nb'\r\nDE_B=\"c\r\nd\"", Env{{"DE_A", "a\nb"}, {"DE_B", "c\nd"}}},
      {"double quote escapes", "DE_A=\"a\\nb\\rc\"", Env{{"DE_A", "a\nb\rc"}}},
      {"double quote drops other backslashes", "DE_A=\"say \\\"hi\\\" \\t\\q\"", Env{{"DE_A", "say \"hi\" tq"}}},
      {"double quotes span lines", "DE_A=\"one\ntwo\"\nDE_B=2", Env{{"DE_A", "one\ntwo"}, {"DE_B", "2"}}},
      {"hash inside double quotes", "DE_A=\"a # b\" # note", Env{{"DE_A", "a # b"}}},
      {"blanks inside quotes kept", "DE_A=  ' x '  ", Env{{"DE_A", " x "}}},
      {"references to earlier statements", "DE_A=one\nDE_B=$DE_A-${DE_A}\nDE_C=\"x$DE_A\"",
       Env{{"DE_A", "one"}, {"DE_B", "one-one"}, {"DE_C", "xone"}}},
      {"unknown reference is empty", "DE_B=[$DE_NONE][${DE_NONE}]", Env{{"DE_B", "[][]"}}},
      {"later statement is not visible", "DE_A=$DE_B\nDE_B=1", Env{{"DE_A", ""}, {"DE_B", "1"}}},
      {"name ends at a non-name character", "DE_A=1\nDE_B=$DE_Ab$DE_A.x", Env{{"DE_A", "1"}, {"DE_B", "1b1.x"}}},
      {"lower-case names are not references", "de_x=1\nDE_A=$de_x", Env{{"de_x", "1"}, {"DE_A", "$de_x"}}},
      {"escaped reference stays literal", "DE_A=1\nDE_B=\\$DE_A\nDE_C=\"\\${DE_A}\"",
       Env{{"DE_A", "1"}, {"DE_B", "$DE_A"}, {"DE_C", "${DE_A}"}}},
      {"unquoted backslashes otherwise kept", "DE_A=a\\nb\\", Env{{"DE_A", "a\\nb\\"}}},
      {"dollar without a name", "DE_A=1\nDE_B=cost $ 5$ ${} ${DE_A", Env{{"DE_A", "1"}, {"DE_B", "cost $ 5$ ${} ${DE_A"}}},
      {"expanded value is not cut as a comment", "DE_A=\"x #y\"\nDE_B=$DE_A", Env{{"DE_A", "x #y"}, {"DE_B", "x #y"}}},
      {"last statement wins", "DE_A=1\nDE_B=$DE_A\nDE_A=2\nDE_C=$DE_A",
       Env{{"DE_A", "2"}, {"DE_B", "1"}, {"DE_C", "2"}}},
      {"self reference extends the earlier value", "DE_A=a\nDE_A=${DE_A}b", Env{{"DE_A", "ab"}}},
      {"text after closing quote ignored", "DE_A=\"x\"tail\nDE_B='y' # c", Env{{"DE_A", "x"}, {"DE_B", "y"}}},

      {"bad key character", "DE_A=1\nDE-B=2", std::nullopt},
      {"blank inside key", "DE_A=1\nDE B=2", std::nullopt},
      {"non-ascii key", "DE_A=1\nD\xC3\x89=2", std::nullopt},
      {"empty key", "DE_A=1\n=2", std::nullopt},
      {"line without separator before another", "DE_A=1\nJUNK\nDE_B=2", std::nullopt},
      {"line without separator at the end", "DE_A=1\nJUNK", std::nullopt},
      {"export without statement", "DE_A=1\nexport", std::nullopt},
      {"unclosed double quote", "DE_A=1\nDE_B=\"abc\n", std::nullopt},
      {"unclosed single quote", "DE_A='abc", std::nullopt},
      {"closing quote escaped", "DE_A=\"abc\\\"", std::nullopt},
      {"references that double one another", [] {
         // Each statement is twice as long as the one before: DE_A has 16 bytes, DE_B 32, and DE_Q
         // reaches 1048576, the limit for one value. DE_R would have 2097152, so the file is
         // refused there. Without a limit DE_Z would grow to 512 MiB from a few hundred bytes of
         // text.
         std::string text = "DE_A=xxxxxxxxxxxxxxxx\n";
         for (char c = 'B'; c <= 'Z'; c++) text += std::string("DE_") + c + "=$DE_" + char(c - 1) + "$DE_" + char(c - 1) + "\n";
         return text;
       }(), std::nullopt},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a file name of its own, which the expected warning then contains.
    std::string path = writeFile("env" + std::to_string(row++), c.text);
    // The snapshot serves twice: to find what the load changed and to undo it at the end of the
    // pass. Without the undo, a DE_A from one row would keep the next row's file from setting it.
    Env before = snapshotEnv();
    LogCapture log;
    bool loaded = LoadDotEnvFile(path);
    Env changes = envChanges(before, snapshotEnv());
    if (c.want) {
      EXPECT_TRUE(loaded);
      EXPECT_EQ(changes, *c.want);
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_FALSE(loaded);
      // One bad statement discards the whole file, including the valid statements above it.
      EXPECT_TRUE(changes.empty()) << "an invalid file applied " << changes.begin()->first;
      auto lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      // The warning is checked in pieces: the path at the front, a line number somewhere within
      // and the fallback at the end. The exact reasons are compared in a later test.
      EXPECT_EQ(lines[0].rfind("Warning: Ignoring " + path + ": ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(" on line "), std::string::npos) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("; using environment variables only")) << lines[0];
    }
    restoreEnv(before);
  }
}

TEST_F(ConfigTest, DotEnvValuesAreBoundedAfterExpansion) {
  // Two copies of half, 524288 bytes each, make exactly the limit of 1048576 for one value.
  const std::string half(512 << 10, 'h'), mib(1 << 20, 'm');
  // Builds n short statements that each expand to the whole of DE_M, so a file can reach the total
  // limit while its own text stays small.
  auto refs = [](const std::string& key, int n) {
    std::string text;
    for (int i = 0; i < n; i++) text += key + std::to_string(i) + "=$DE_M\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"expanded to the limit", "DE_H=" + half + "\nDE_B=$DE_H${DE_H}", ""},
      {"one byte past it", "DE_H=" + half + "\nDE_B=\"$DE_H${DE_H}.\"",
       "value of DE_B exceeds the limit of 1048576 bytes after expansion (1048577 bytes) on line 2"},
      {"a literal value past it", "DE_A='" + mib + ".'",
       "value of DE_A exceeds the limit of 1048576 bytes after expansion (1048577 bytes) on line 1"},
      {"doubling counts the whole value", "DE_H=" + half + "\nDE_B=$DE_H$DE_H$DE_H$DE_H",
       "value of DE_B exceeds the limit of 1048576 bytes after expansion (2097152 bytes) on line 2"},
      {"all values together at the limit", "DE_M=" + mib + "\n" + refs("DE_R", 15), ""},
      {"one byte past the total", "DE_M=" + mib + "\n" + refs("DE_R", 15) + "DE_Z=z\n",
       "values exceed the limit of 16777216 bytes in total after expansion (16777217 bytes) on line 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parses the text alone and leaves the environment as it is, so nothing has to be restored
    // between rows.
    auto parsed = tev::ParseDotEnv(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      // In both accepted rows the last statement expands to exactly 1 MiB, which shows that
      // nothing was cut.
      EXPECT_EQ(parsed->back().second.size(), mib.size());
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

TEST_F(ConfigTest, DotEnvNeverOverridesTheEnvironment) {
  setenv("DE_SET", "keep", 1);
  // A variable that is set to an empty text counts as set, so the file must not fill it.
  setenv("DE_EMPTY", "", 1);
  std::string path = writeFile("env", "DE_SET=new\nDE_EMPTY=new\nDE_NEW=$DE_SET\nDE_OUTSIDE=[$DE_HOST]\n");
  setenv("DE_HOST", "host", 1);
  ASSERT_TRUE(LoadDotEnvFile(path));
  Env env = snapshotEnv();
  EXPECT_EQ(env["DE_SET"], "keep");
  // The lookup with [] below would create a missing entry as an empty text and pass, so its
  // presence has to be checked first.
  ASSERT_TRUE(env.count("DE_EMPTY"));
  EXPECT_EQ(env["DE_EMPTY"], "");
  // References read the file's own statements, not the process environment.
  EXPECT_EQ(env["DE_NEW"], "new");
  EXPECT_EQ(env["DE_OUTSIDE"], "[]");
}

// A missing file is the ordinary case and keeps its one line; any other file
// that does not load is named with the reason, and nothing of it is applied.
TEST_F(ConfigTest, UnloadableDotEnvSaysWhyUnlessItIsMissing) {
  struct Case {
    const char* name;
    std::string path;
    std::string line;
  };
  // A read from a FIFO without a writer blocks and /dev/zero has no end, so the loader has to
  // refuse both by their file type before it reads.
  std::filesystem::create_directory(dir_ + "/adir");
  testing::TestFIFO fifo(dir_ + "/fifo");
  std::string file = writeFile("plain", "DE_A=1\n");
  std::string locked = writeFile("locked", "DE_A=1\n");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const std::string tail = "; using environment variables only";
  std::vector<Case> cases = {
      {"missing", dir_ + "/absent", kNoDotEnv},
      {"a directory", dir_ + "/adir", "Warning: Ignoring " + dir_ + "/adir: it is not a regular file" + tail},
      {"a FIFO", fifo.Path(), "Warning: Ignoring " + fifo.Path() + ": it is not a regular file" + tail},
      {"a device", "/dev/zero", "Warning: Ignoring /dev/zero: it is not a regular file" + tail},
      {"below a file", file + "/x", "Warning: Ignoring " + file + "/x: cannot open it: Not a directory" + tail},
      {"invalid key", writeFile("bad", "DE_A=1\nnot a statement\n"),
       "Warning: Ignoring " + dir_ + "/bad: invalid character in key on line 2" + tail},
      {"unclosed quote", writeFile("quote", "# note\n\nDE_A=\"open\nDE_B=2\n"),
       "Warning: Ignoring " + dir_ + "/quote: unclosed quote on line 3" + tail},
      {"no separator", writeFile("sep", "DE_A=1\nDE_B\nDE_C=3\n"),
       "Warning: Ignoring " + dir_ + "/sep: missing \"=\" or \":\" after key on line 2" + tail},
  };
  // Root reads any file, so permissions only show with another user.
  if (geteuid() != 0) {
    cases.push_back({"unreadable", locked, "Warning: Ignoring " + locked + ": cannot open it: Permission denied" + tail});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(LoadDotEnvFile(c.path));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
  // Several of the refused files start with a valid DE_A=1, so finding it unset shows that no file
  // was applied in part.
  EXPECT_EQ(std::getenv("DE_A"), nullptr);
  EXPECT_EQ(std::getenv("DE_B"), nullptr);
}

TEST_F(ConfigTest, DotEnvSizeLimitIs1MiB) {
  const size_t limit = 1u << 20;
  // DE_A=1, its newline and the hash are 8 bytes and the last newline is one more, hence the 9
  // taken off. The filler is a comment, so the size of the file is what gets tested and not that
  // of a value.
  std::string atLimit = "DE_A=1\n#" + std::string(limit - 9, 'x') + "\n";
  ASSERT_EQ(atLimit.size(), limit);
  {
    LogCapture log;
    EXPECT_TRUE(LoadDotEnvFile(writeFile("at", atLimit)));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_STREQ(std::getenv("DE_A"), "1");
  }
  // Has to go before the second load, or the value left by the first would fail the check at the
  // end.
  unsetenv("DE_A");
  LogCapture log;
  // One more newline makes the file a single byte too large.
  EXPECT_FALSE(LoadDotEnvFile(writeFile("over", atLimit + "\n")));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Warning: Ignoring " + dir_ +
                                                  "/over: it is larger than the limit of 1 MiB; using "
                                                  "environment variables only"});
  EXPECT_EQ(std::getenv("DE_A"), nullptr);
}

TEST_F(ConfigTest, LoadDotEnvReadsTheWorkingDirectory) {
  // LoadDotEnv looks for .env relative to the working directory, and its warning names the file
  // without a directory. TearDown changes back.
  std::filesystem::current_path(dir_);
  {
    // Each capture is limited to its block, so the next one starts without these lines.
    LogCapture log;
    LoadDotEnv();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{kNoDotEnv});
  }
  writeFile(".env", "DE_A=1\nDE_B='open\n");
  {
    LogCapture log;
    LoadDotEnv();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "Warning: Ignoring .env: unclosed quote on line 2; using environment variables only"});
    EXPECT_EQ(std::getenv("DE_A"), nullptr);
  }
  // Replaces the broken file of the step before.
  writeFile(".env", "DE_A=from file\n");
  LogCapture log;
  LoadDotEnv();
  EXPECT_TRUE(log.Lines().empty());
  ASSERT_NE(std::getenv("DE_A"), nullptr);
  EXPECT_STREQ(std::getenv("DE_A"), "from file");
}

TEST_F(ConfigTest, DotEnvFeedsLoadConfigButEmptyEnvironmentValuesWin) {
  std::string path = writeFile("env",
                               "export TEV_URL=https://tev.example # the platform\n"
                               "TEV_USERNAME=file-user\n"
                               "TEV_PASSWORD=file-pass\n"
                               "OPENAI_API_KEY=file-key\n"
                               "TEV_AGENT_NAME=File Agent\n"
                               "TEV_MAX_ITERATIONS=4\n");
  // Both variables exist but are empty. The file may not fill them, and LoadConfig in turn treats
  // empty as unset: the password is then reported as missing although the file has one, and the
  // agent name becomes the default instead of File Agent.
  setenv("TEV_AGENT_NAME", "", 1);
  setenv("TEV_PASSWORD", "", 1);
  ASSERT_TRUE(LoadDotEnvFile(path));
  auto missing = LoadConfig();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "TEV_PASSWORD environment variable is required");

  // The file need not be loaded again, as its other statements are already in the environment.
  setenv("TEV_PASSWORD", "env-pass", 1);
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->TEVURL, "https://tev.example");
  EXPECT_EQ(cfg->TEVUsername, "file-user");
  EXPECT_EQ(cfg->TEVPassword, "env-pass");
  EXPECT_EQ(cfg->AgentName, "AI Assistant");
  EXPECT_EQ(cfg->MaxIterations, 4);
}

}  // namespace
}  // namespace tev
