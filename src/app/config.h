// The agent's settings, read once at start-up from the environment (after the
// optional ".env" file in the working directory has been merged into it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tev {

struct Config {
  std::string TEVURL;
  std::string TEVUsername;
  std::string TEVPassword;
  std::string OpenAIKey;
  std::string OpenAIModel;
  double OpenAITemperature = 0;
  std::string OpenAIBaseURL;
  int64_t OpenAIMaxTokens = 0;
  std::string OpenAIOrgID;
  std::string OpenAIProjectID;
  std::string OpenAIExtraHeaders;  // a JSON object, as written
  std::string OpenAIMaxTokensParam;  // "max_tokens" or "max_completion_tokens"
  std::string AgentName;
  std::string Specialization;
  std::string Values;
  std::string Goals;
  std::string SystemPromptFile;
  int64_t MaxQueueSize = 0;
  int64_t MaxIterations = 0;
  int64_t ParallelToolCalls = 0;  // tool calls of one model reply run at once
  int64_t Workers = 1;    // events processed at once
  std::string OrderKey;   // JSON pointer into an event's contents; equal values run in order
  std::string MCPConfigPath;
  int64_t LLMMaxRetries = 0;
  std::chrono::milliseconds LLMRetryDelay{0};
  std::chrono::milliseconds MCPReconnectDelay{0};
  std::chrono::milliseconds OpenAITimeout{0};  // per model request; 0 for none
  int64_t MaxToolResultBytes = 0;  // of one tool result handed to the model; 0 for no cut
  std::string ToolSchemas;        // "reduced" or "full"
  std::string MetricsAddr;        // host:port of the health and metrics listener; empty: none
  bool MCPResume = true;          // a reconnection puts the new platform connection into use
  std::chrono::milliseconds MCPTimeout{0};      // each MCP request waits this long for its answer
  std::chrono::milliseconds MCPMaxCallTime{0};  // a tool call kept alive by progress may last this long
  bool Verbose = false;           // the configuration line and each event's figures
};

// Merges ".env" from the working directory into the environment; variables that
// are already set (even to "") keep their values. Never fails: a missing,
// unreadable or invalid file applies nothing and logs one line, a warning with
// the reason unless the file is simply not there.
void LoadDotEnv();

// The statements of a ".env" text (line ends already LF), last one of a key
// winning; an error when the text is not valid as a whole.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// The same for a given path, logging included; false when the file could not
// be read or parsed, so that nothing from it was applied.
bool LoadDotEnvFile(const std::string& path);

// Reads every setting of Settings() (app/settings.h). A boolean, number or
// duration that does not parse logs "Warning: NAME="value" is not a valid
// <kind>; using the default <default>" and takes the default. Fails with "<NAME>
// environment variable is required" for the first empty one of the four
// required variables, and rejects a negative queue size, model time limit or
// tool result limit, an MCP time-out that is not positive, a delay or time
// limit whose nanoseconds do not fit in 64 bits, and a value that is not one of
// a setting's choices.
Result<Config> LoadConfig();

// An empty variable counts as unset. Numbers that do not parse as a whole give
// the default without a word; LoadConfig is the one that warns.
std::string getEnvWithDefault(const char* name, const std::string& def);
int64_t getEnvIntWithDefault(const char* name, int64_t def);
double getEnvFloatWithDefault(const char* name, double def);

// true/false, 1/0, yes/no, on/off in any case; nothing else.
std::optional<bool> ParseBoolean(std::string_view text);

// A number of seconds, or a number followed by ms, s, m or h ("1.5m", "500ms");
// a fraction is kept to the millisecond. nullopt when it does not parse;
// tooLarge is set when it parses but its nanoseconds overflow 64 bits.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text, bool* tooLarge = nullptr);

// A text between double quotes, with quotes, backslashes, control characters
// and bytes that are not UTF-8 escaped, so that a log line shows it unambiguously.
std::string QuoteText(std::string_view text);

}  // namespace tev
