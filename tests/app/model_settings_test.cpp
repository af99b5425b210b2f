/*
 * Checks how the model settings become request headers, a list of secrets and a system prompt
 * body. ParseExtraHeaders turns JSON text with variable references into name and value pairs, and
 * ModelHeaders joins them with the organization and project from a Config. ModelHeaderSecrets then
 * takes that same Config and the finished headers and lists the values to keep out of the log.
 * SystemPromptBody stands apart and reads the file that the Config names. Errors must name the
 * setting at fault, and header errors must not repeat a secret value. Tests that use environment
 * variables or files set them up before the call.
 */
#include "app/model_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/input_file.h"
#include "mcp/server_config.h"
#include "test_util.h"

namespace tev {
namespace {

using testing::ScopedEnv;

constexpr char kSecret[] = "gw-secret-7f3a";

TEST(ExtraHeadersTest, ObjectValuesAreExpandedIntoHeaders) {
  ScopedEnv key("TEV_TEST_GATEWAY_KEY", kSecret);
  auto headers = ParseExtraHeaders(R"({"X-Gateway-Key":"Key ${TEV_TEST_GATEWAY_KEY}","X-Route":"eu"})");
  ASSERT_TRUE(headers) << headers.error().message();
  // The result is compared as a vector, so the order of the headers counts as well as their
  // content.
  std::vector<std::pair<std::string, std::string>> want = {{"X-Gateway-Key", std::string("Key ") + kSecret},
                                                          {"X-Route", "eu"}};
  EXPECT_EQ(*headers, want);

  // An empty object is valid and means no extra headers; it is not an error.
  auto none = ParseExtraHeaders("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ExtraHeadersTest, InvalidFormsNameTheSettingAndNeverTheValue) {
  // The line end sits in the variable, not in the JSON text. The case that refers to it is refused
  // only if control characters are looked for after the expansion.
  ScopedEnv key("TEV_TEST_GATEWAY_KEY", std::string(kSecret) + "\r\nX-Injected: 1");
  // Removes a value that the surrounding environment might hold, since the last case needs the
  // variable to be missing.
  unsetenv("TEV_TEST_UNSET_VARIABLE");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {std::string("{\"X-Key\": \"") + kSecret, "OPENAI_EXTRA_HEADERS environment variable is not valid JSON"},
      {std::string("[\"") + kSecret + "\"]", "OPENAI_EXTRA_HEADERS environment variable must be a JSON object"},
      {std::string("\"") + kSecret + "\"", "OPENAI_EXTRA_HEADERS environment variable must be a JSON object"},
      {R"({"X-Key": 42})", "OPENAI_EXTRA_HEADERS environment variable: header \"X-Key\": value must be a string"},
      {R"({"X-Key": null})", "OPENAI_EXTRA_HEADERS environment variable: header \"X-Key\": value must be a string"},
      {std::string(R"({"X Key": ")") + kSecret + "\"}",
       "OPENAI_EXTRA_HEADERS environment variable: header \"X Key\" is not a valid header name"},
      {std::string(R"({"X-Key:": ")") + kSecret + "\"}",
       "OPENAI_EXTRA_HEADERS environment variable: header \"X-Key:\" is not a valid header name"},
      {std::string(R"({"": ")") + kSecret + "\"}",
       "OPENAI_EXTRA_HEADERS environment variable: header \"\" is not a valid header name"},
      {std::string(R"({"X-Key": ")") + kSecret + R"(\r\nX-Injected: 1"})",
       "OPENAI_EXTRA_HEADERS environment variable: header \"X-Key\": value holds a control character"},
      {R"({"X-Key": "${TEV_TEST_GATEWAY_KEY}"})",
       "OPENAI_EXTRA_HEADERS environment variable: header \"X-Key\": value holds a control character"},
      {R"({"X-Key": "${TEV_TEST_UNSET_VARIABLE}"})",
       "OPENAI_EXTRA_HEADERS environment variable: header \"X-Key\": environment variable TEV_TEST_UNSET_VARIABLE "
       "is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto headers = ParseExtraHeaders(c.text);
    ASSERT_FALSE(headers);
    EXPECT_EQ(headers.error().message(), c.want);
    // Most of the texts hold the secret, so a message that quoted its input, such as a JSON
    // parser's own, would be caught here.
    EXPECT_EQ(headers.error().message().find(kSecret), std::string::npos);
  }
}

TEST(ExtraHeadersTest, ValueIsBoundedAfterExpansion) {
  // One byte below the limit. With "b" in front the value has exactly 65536 bytes and passes; with
  // "bc" it has 65537 and is refused. The JSON text is short in both cases, so the limit must
  // apply to the expanded value.
  const std::string at(kMaxHeaderValueBytes - 1, 'a');
  ScopedEnv key("TEV_TEST_GATEWAY_KEY", at);
  auto fits = ParseExtraHeaders(R"({"X-Key": "b${TEV_TEST_GATEWAY_KEY}"})");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->front().second.size(), kMaxHeaderValueBytes);

  auto over = ParseExtraHeaders(R"({"X-Key": "bc${TEV_TEST_GATEWAY_KEY}"})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "OPENAI_EXTRA_HEADERS environment variable: header \"X-Key\": value exceeds 65536 bytes");
}

TEST(ModelHeadersTest, OrganizationAndProjectAreTakenAsWrittenUnlessTheyHoldALineEnd) {
  Config cfg;
  cfg.OpenAIOrgID = "org-123";
  cfg.OpenAIProjectID = "proj_456";
  auto headers = ModelHeaders(cfg);
  ASSERT_TRUE(headers) << headers.error().message();
  EXPECT_EQ(headers->organization, "org-123");
  EXPECT_EQ(headers->project, "proj_456");
  EXPECT_TRUE(headers->extra.empty());

  // A carriage return and line feed in a header value would begin a new header line, so the whole
  // setting is refused rather than trimmed.
  cfg.OpenAIProjectID = "proj\r\nX-Injected: 1";
  auto refused = ModelHeaders(cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "OPENAI_PROJECT_ID environment variable holds a control character");

  // The bad project value has to go first, or its error could stand in the place of the one wanted
  // here. The error of the extra headers comes through ModelHeaders unchanged.
  cfg.OpenAIProjectID = "";
  cfg.OpenAIExtraHeaders = "{";
  auto invalid = ModelHeaders(cfg);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "OPENAI_EXTRA_HEADERS environment variable is not valid JSON");
}

// The expected list has the header values first and then the bare value of the variable. The bare
// one is needed because a service may quote the key without the "Key " before it. It comes from
// the Config's text, as the finished headers no longer show which variable was used. The
// organization is not treated as a secret.
TEST(ModelHeadersTest, SecretsAreTheExtraValuesAndTheVariablesTheyName) {
  ScopedEnv key("TEV_TEST_GATEWAY_KEY", kSecret);
  Config cfg;
  cfg.OpenAIOrgID = "org-not-secret";
  cfg.OpenAIExtraHeaders = R"({"X-Gateway-Key":"Key ${TEV_TEST_GATEWAY_KEY}","X-Static":"literal-value"})";
  auto headers = ModelHeaders(cfg);
  ASSERT_TRUE(headers) << headers.error().message();
  EXPECT_EQ(ModelHeaderSecrets(cfg, *headers),
            (std::vector<std::string>{std::string("Key ") + kSecret, "literal-value", kSecret}));
}

// The directory's name depends only on the process id, so the tests of one process share it in
// turn: each TearDown removes it before the next SetUp makes it again.
class SystemPromptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tev-prompt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode writes line ends byte for byte, which the "\r\n" cases rely on. The stream is a
  // temporary, so the file is closed and complete before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

// Only line ends at the very end are cut, however many and of either kind: "Line two.\r\n\n" loses
// all three bytes. Those inside the text and spaces at its edges stay.
TEST_F(SystemPromptFileTest, TextIsTheBodyWithoutItsFinalLineEnds) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Answer in French.\n", "Answer in French."},
      {"Line one.\r\n\r\nLine two.\r\n\n", "Line one.\r\n\r\nLine two."},
      {"  kept as written  ", "  kept as written  "},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    cfg.SystemPromptFile = write("prompt.md", c.text);
    auto body = SystemPromptBody(cfg);
    ASSERT_TRUE(body) << body.error().message();
    // An empty file still yields a body, an empty one. That differs from no file being set, which
    // yields no value at all, as checked after the loop.
    ASSERT_TRUE(body->has_value());
    EXPECT_EQ(**body, c.want);
  }

  Config unset;
  auto none = SystemPromptBody(unset);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(SystemPromptFileTest, UnreadableFileIsAnErrorNamingIt) {
  const std::string missing = (dir_ / "missing.md").string();
  // One byte over the limit must fail, while the file below, of exactly the limit, must be read.
  const std::string big = write("big.md", std::string(kMaxInputFileBytes + 1, 'x'));
  const std::string atBound = write("bound.md", std::string(kMaxInputFileBytes, 'x'));
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {missing, "TEV_SYSTEM_PROMPT_FILE " + missing + ": cannot open it: "},
      {dir_.string(), "TEV_SYSTEM_PROMPT_FILE " + dir_.string() + ": not a regular file"},
      {big, "TEV_SYSTEM_PROMPT_FILE " + big + ": larger than the limit of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Config cfg;
    cfg.SystemPromptFile = c.path;
    auto body = SystemPromptBody(cfg);
    ASSERT_FALSE(body);
    // Only the start is compared, because the system's reason or the limit's number follows.
    EXPECT_EQ(body.error().message().rfind(c.want, 0), 0u) << body.error().message();
  }

  Config cfg;
  cfg.SystemPromptFile = atBound;
  auto body = SystemPromptBody(cfg);
  ASSERT_TRUE(body) << body.error().message();
  // The text has no line end to cut, so the size must come back whole.
  EXPECT_EQ((*body)->size(), kMaxInputFileBytes);
}

}  // namespace
}  // namespace tev
