// The built tev-agent as a black box: started with an environment, watched on
// its standard error, stopped with signals.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "agent_process.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::AgentProcess;
using testing::BuildPath;

// Checks start-ups that must fail: no configuration, a required variable left empty, and a model
// service that cannot be reached. The tests build their environments from baseEnv(), which carries
// just a PATH, run the program to its end, and then compare the exit status and the logged lines.
// Lines() keeps the timestamp in front of a line, Texts() gives the line without it.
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

TEST(AgentBinaryTest, FirstMissingRequiredVariableIsNamed) {
  auto env = baseEnv();
  env["TEV_URL"] = "http://127.0.0.1:1";
  env["TEV_USERNAME"] = "a@b.c";
  // An empty value counts as missing. OPENAI_API_KEY is absent here too, yet the password must be
  // the one named.
  env["TEV_PASSWORD"] = "";
  AgentProcess p(BuildPath("tev-agent"), env);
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
  // Counted from the end, so that lines logged earlier, such as the .env notice, do not matter.
  EXPECT_EQ(texts[texts.size() - 2], "Testing connectivity to OpenAI API...");
  EXPECT_EQ(texts.back().rfind("Failed to connect to OpenAI API: failed to connect to OpenAI API: ", 0), 0u)
      << texts.back();
  for (const auto& l : texts) EXPECT_EQ(l.find("sk-test"), std::string::npos);
}

}  // namespace
}  // namespace tev
