// The built tev-agent as a black box: started with an environment, watched on
// its standard error, stopped with signals.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent_process.h"
#include "fake_chat.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::AgentProcess;
using testing::BuildPath;
using testing::RunProgram;

// Checks how the program ends before it ever listens for events: with incomplete or malformed
// configuration, with a model service that is down or silent, and with arguments that print or are
// refused. The environments grow from baseEnv(), which holds just a PATH, so a test decides which
// settings are present. AgentProcess serves the tests that read the log, and its output is
// compared after WaitExit(). RunProgram serves the argument table, where standard output and
// standard error are compared separately.
std::map<std::string, std::string> baseEnv() { return {{"PATH", "/usr/bin:/bin"}}; }

TEST(AgentBinaryTest, NoConfigurationEndsWithTheOneFatalLine) {
  AgentProcess p(BuildPath("tev-agent"), baseEnv());
  auto status = p.WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto lines = p.Lines();
  ASSERT_EQ(lines.size(), 2u) << "the .env notice and the fatal line";
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, prefix)) << l;
  auto texts = p.Texts();
  EXPECT_EQ(texts[0], "No .env file found, using environment variables");
  EXPECT_EQ(texts[1], "Failed to load configuration: TEV_URL environment variable is required");
}

TEST(AgentBinaryTest, AnInvalidDotEnvIsNamedWithItsLineAndNothingOfItApplies) {
  char tmpl[] = "/tmp/tev-agent-dotenv-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // The first line is well formed and the second lacks its equals sign. TEV_URL must still be
  // reported as missing below, which shows that a bad line discards the good ones before it.
  std::ofstream(dir + "/.env") << "TEV_URL=http://127.0.0.1:1\nTEV_USERNAME a@b.c\n";
  AgentProcess p(BuildPath("tev-agent"), baseEnv(), dir);
  auto status = p.WaitExit(10s);
  // Removed before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 1);
  EXPECT_EQ(p.Texts(), (std::vector<std::string>{
                           "Warning: Ignoring .env: invalid character in key on line 2; using environment variables only",
                           "Failed to load configuration: TEV_URL environment variable is required"}));
}

TEST(AgentBinaryTest, FirstMissingRequiredVariableIsNamed) {
  auto env = baseEnv();
  env["TEV_URL"] = "http://127.0.0.1:1";
  env["TEV_USERNAME"] = "a@b.c";
  env["TEV_PASSWORD"] = "";
  AgentProcess p(BuildPath("tev-agent"), env);
  // WaitExit() yields an optional, and an empty one never equals 1, so running past the ten
  // seconds fails here as well.
  ASSERT_EQ(p.WaitExit(10s), 1);
  EXPECT_EQ(p.Texts().back(), "Failed to load configuration: TEV_PASSWORD environment variable is required");
}

TEST(AgentBinaryTest, ModelServiceDownIsFatal) {
  auto env = baseEnv();
  env["TEV_URL"] = "http://127.0.0.1:1";
  env["TEV_USERNAME"] = "a@b.c";
  env["TEV_PASSWORD"] = "pw";
  env["OPENAI_API_KEY"] = "sk-test";
  env["OPENAI_BASE_URL"] = "http://127.0.0.1:1/v1";
  AgentProcess p(BuildPath("tev-agent"), env);
  ASSERT_EQ(p.WaitExit(10s), 1);
  auto texts = p.Texts();
  EXPECT_EQ(texts[texts.size() - 2], "Testing connectivity to OpenAI API...");
  // rfind with position 0 can match at the start alone, so this is a prefix test; the system's own
  // error text after it stays open.
  EXPECT_EQ(texts.back().rfind("Failed to connect to OpenAI API: failed to connect to OpenAI API: ", 0), 0u)
      << texts.back();
  for (const auto& l : texts) EXPECT_EQ(l.find("sk-test"), std::string::npos);
}

// With a whole configuration in place, --help and --version must still only
// print: no log line, no connection attempt, no .env read.
TEST(AgentBinaryTest, HelpAndVersionOnlyPrintAndBadArgumentsAreRefused) {
  auto env = baseEnv();
  env["TEV_URL"] = "http://127.0.0.1:1";
  env["TEV_USERNAME"] = "a@b.c";
  env["TEV_PASSWORD"] = "pw";
  env["OPENAI_API_KEY"] = "sk-test";
  env["OPENAI_BASE_URL"] = "http://127.0.0.1:1/v1";
  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty pattern means that nothing may be written to standard output.
    std::string outRegex;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, R"(tev-agent \d+\.\d+\.\d+\n)", ""},
      {{"--help"}, 0, R"(tev-agent takes part[\s\S]*\n  OPENAI_MODEL +model name \[gpt-4\]\n[\s\S]*\nMore in [^\n]*README\.md[^\n]*\n)", ""},
      {{"-h"}, 0, R"(tev-agent takes part[\s\S]*)", ""},
      {{"--bogus"}, 2, "", "tev-agent: unexpected argument \"--bogus\"; see tev-agent --help\n"},
      {{"--version", "now"}, 2, "", "tev-agent: unexpected argument \"now\"; see tev-agent --help\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = RunProgram(BuildPath("tev-agent"), c.args, env, 10s);
    ASSERT_EQ(r.status, c.status);
    if (c.outRegex.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      // regex_match must cover the whole output, so stray text before or after fails. The patterns
      // use [\s\S] to run across line breaks, which a dot does not match.
      EXPECT_TRUE(std::regex_match(r.out, std::regex(c.outRegex))) << r.out;
    }
    EXPECT_EQ(r.err, c.err);
  }
}

// A model service that accepts the connection and never answers must not hold
// start-up for ever: the connectivity test ends at OPENAI_TIMEOUT.
TEST(AgentBinaryTest, ModelThatNeverAnswersEndsStartUpAtTheTimeLimit) {
  testing::FakeChat chat;
  chat.SetDefault(testing::ChatReply::Text("too late").Held());
  auto env = baseEnv();
  env["TEV_URL"] = "http://127.0.0.1:1";
  env["TEV_USERNAME"] = "a@b.c";
  env["TEV_PASSWORD"] = "pw";
  env["OPENAI_API_KEY"] = "sk-test";
  env["OPENAI_BASE_URL"] = chat.BaseURL();
  env["OPENAI_TIMEOUT"] = "2";
  auto started = std::chrono::steady_clock::now();
  AgentProcess p(BuildPath("tev-agent"), env);
  ASSERT_EQ(p.WaitExit(10s), 1);
  auto elapsed = std::chrono::steady_clock::now() - started;
  // With OPENAI_TIMEOUT at 2, ending sooner would mean that something other than the time limit
  // stopped it. The upper bound leaves room for process start, and the single request below shows
  // that the timeout was not retried.
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 6s);
  EXPECT_EQ(chat.RequestCount(), 1u);
  auto texts = p.Texts();
  EXPECT_EQ(texts[texts.size() - 2], "Testing connectivity to OpenAI API...");
  EXPECT_EQ(texts.back().rfind("Failed to connect to OpenAI API: failed to connect to OpenAI API: Post \"" +
                                   chat.BaseURL() + "/chat/completions\": ",
                               0),
            0u)
      << texts.back();
  EXPECT_NE(texts.back().find("timeout"), std::string::npos) << texts.back();
  chat.Release();
}

}  // namespace
}  // namespace tev
