/*
 * Describes every setting as data: its name, how its text is parsed and into which Config member,
 * its default, its limits and its documentation. The small Field helpers pair a kind with a member
 * pointer, and the table in Settings uses them for each entry. KindName and DefaultForWarning turn
 * an entry's kind and default into words for messages. Nothing here reads the environment or
 * writes to a Config.
 */
#include "app/settings.h"

#include "agent/call_batch.h"

namespace tev {

// Takes a pointer to a member, not to a value, so the table can be built before any Config exists
// and one entry can fill any Config. The parameter type ties the kind to the member:
// TextField(&Config::MaxQueueSize) would not compile, since that member is not a std::string.
SettingParser TextField(std::string Config::*field) { return {SettingKind::kText, field}; }
// Pointers to members do not convert between number types, so a member declared as a plain int
// would be refused here; integer settings have to be int64_t in Config.
SettingParser IntegerField(int64_t Config::*field) { return {SettingKind::kInteger, field}; }
SettingParser FloatField(double Config::*field) { return {SettingKind::kFloat, field}; }
// The member counts milliseconds while the table's defaults are written in seconds, so a default
// of "600" stands for 600000 ms. That unit also holds the finer forms the descriptions allow:
// "500ms" is 500 and "1.5m" is 90000. A member of another chrono unit would not match the
// parameter.
SettingParser DurationField(std::chrono::milliseconds Config::*field) {
  return {SettingKind::kDuration, field};
}
SettingParser SwitchField(bool Config::*field) { return {SettingKind::kSwitch, field}; }
// Has the same parameter type as TextField, so the compiler cannot tell when the wrong one is
// used. An entry built with this one also needs its choices list, and its default has to be in
// that list, as "max_tokens" and "reduced" are in theirs.
SettingParser ChoiceField(std::string Config::*field) { return {SettingKind::kChoice, field}; }

namespace {

// An entry joins a group by naming one of these texts. In the table the entries of a group stand
// together, and the groups follow the order of these constants; keep both when adding a setting or
// a group.
constexpr char kPlatform[] = "The platform and the account the agent logs in with (required).";
// Of this group only the key is checked as required. The model name has a default, and an empty
// base URL means the public API.
constexpr char kModel[] = "The model service (the key is required; a local server takes any text).";
// The prompt file belongs here because it replaces the instructions but not the identity lines, so
// the name, specialization, values and goals still count when a file is set.
constexpr char kIdentity[] = "Who the agent is.";
// These limits multiply. Going by their descriptions, 4 workers with 8 parallel tool calls may
// have 32 tool calls under way at once, and the default queue size of 100 holds for each of two
// queues, so 200 events can wait.
constexpr char kWork[] = "How much work one event may make.";
// The two time limits work together. A tool that reports progress every 20 s keeps restarting the
// 30 s wait of TEV_MCP_TIMEOUT and never hits it; TEV_MCP_MAX_CALL_TIME is not restarted and ends
// the call at 600 s.
constexpr char kServers[] = "External MCP servers (an example is servers.json.example beside this file).";
// Worked from the defaults: three retries that start at 1 s wait 1, 2 and 4 s, so 7 s in all
// unless the service names its own wait. Reconnection with resume waits 5, 10, 20, 40, 80 and 160
// s, then stays at 300 s, since the next doubling would pass 5 minutes.
constexpr char kRecovery[] = "Retries, reconnection and tool results.";
// The table treats the address as plain text with no check of its own; the host:port rules are in
// ParseListenAddress, so a change to them has to be carried into the help and description by hand.
constexpr char kObserve[] = "Health and metrics for whoever runs the agent.";
constexpr char kLog[] = "What the log tells.";

}  // namespace

// The words are those a user would know, not the enumerators' names: kFloat reads "number" and
// kSwitch reads "boolean".
const char* KindName(SettingKind kind) {
  switch (kind) {
    case SettingKind::kInteger: return "integer";
    case SettingKind::kFloat: return "number";
    case SettingKind::kDuration: return "duration";
    case SettingKind::kSwitch: return "boolean";
    // Both kinds hold free text, so there is no format to name. They are listed instead of using a
    // default label, so that a compiler that checks switches over enums can point here when a kind
    // is added.
    case SettingKind::kText:
    case SettingKind::kChoice: break;
  }
  // An empty string and not a null pointer, so the result can go straight into a std::string.
  return "";
}

// Gives the default as a message should show it: "30" for a duration becomes "30s", while
// "1048576" for an integer stays as it is. The text is a copy, so the table's entry keeps the bare
// number.
std::string DefaultForWarning(const Setting& s) {
  std::string text = s.defaultText;
  // Relies on every duration default being a bare number of seconds, as 600, 30, 600, 1 and 5 are.
  // A default written "500ms" would come out as "500mss".
  if (s.parser.kind == SettingKind::kDuration) text += "s";
  return text;
}

// Rules the entries keep: a required setting has an empty default and an empty noDefault. An
// optional one with an empty default says in noDefault what happens instead, such as "(none)" or
// "(off)". Each entry with an empty default has an example; of the others only TEV_VERBOSE has
// one. Designated initializers must follow the order in which Setting declares its members, and
// those left out, such as choices, least and most, take their declared defaults.
const std::vector<Setting>& Settings() {
  // Built on the first call, which C++ guarantees happens once even when threads race to it, and
  // constant from then on. Limits are stated twice: the upper bound of TEV_PARALLEL_TOOL_CALLS
  // comes from kMaxParallelToolCalls, but its help and description spell out 32, and the 64 of
  // TEV_WORKERS is written in its texts as well. Change the numbers and the words together. The
  // same goes for a default that a description quotes, like the 600s in the message of
  // TEV_MCP_MAX_CALL_TIME.
  static const std::vector<Setting> settings = {
      {.name = "TEV_URL",
       .parser = TextField(&Config::TEVURL),
       .check = SettingCheck::kRequired,
       .defaultText = "",
       .help = "base URL of the platform (required)",
       .group = kPlatform,
       .noDefault = "",
       .example = "https://tev.example.com",
       .description = "Base URL of the platform, e.g. `https://tev.example.com`. The login goes to "
                      "`<TEV_URL>/query`, the MCP event stream to `<TEV_URL>/mcp`."},
      {.name = "TEV_USERNAME",
       .parser = TextField(&Config::TEVUsername),
       .check = SettingCheck::kRequired,
       .defaultText = "",
       .help = "e-mail address to log in with (required)",
       .group = kPlatform,
       .noDefault = "",
       .example = "agent@example.com",
       .description = "The e-mail address the agent logs in with; also its user name."},
      {.name = "TEV_PASSWORD",
       .parser = TextField(&Config::TEVPassword),
       .check = SettingCheck::kRequired,
       .defaultText = "",
       .help = "password of that account (required)",
       .group = kPlatform,
       .noDefault = "",
       .example = "change-me",
       .description = "The password for that account."},
      {.name = "OPENAI_API_KEY",
       .parser = TextField(&Config::OpenAIKey),
       .check = SettingCheck::kRequired,
       .defaultText = "",
       .help = "API key of the model service (required; any text for a local server)",
       .group = kModel,
       .noDefault = "",
       .example = "sk-change-me",
       .description = "API key of the chat-completions service; a local server takes any text."},
      {.name = "OPENAI_MODEL",
       .parser = TextField(&Config::OpenAIModel),
       .check = SettingCheck::kNone,
       .defaultText = "gpt-4",
       .help = "model name",
       .group = kModel,
       .noDefault = "",
       .example = "",
       .description = "Model name sent with every request; the model must be able to call tools."},
      {.name = "OPENAI_BASE_URL",
       .parser = TextField(&Config::OpenAIBaseURL),
       .check = SettingCheck::kNone,
       .defaultText = "",
       .help = "base URL of an OpenAI-compatible service (default: the public API)",
       .group = kModel,
       .noDefault = "(public OpenAI API)",
       .example = "http://127.0.0.1:11434/v1",
       .description = "Base URL of any OpenAI-compatible service, without `/chat/completions`, "
                      "e.g. `http://127.0.0.1:11434/v1`."},
      {.name = "OPENAI_TEMPERATURE",
       .parser = FloatField(&Config::OpenAITemperature),
       .check = SettingCheck::kNone,
       .defaultText = "0",
       .help = "sampling temperature; 0 is the service's default",
       .group = kModel,
       .noDefault = "",
       .example = "",
       .description = "Sampling temperature; 0 means the service's default."},
      {.name = "OPENAI_MAX_TOKENS",
       .parser = IntegerField(&Config::OpenAIMaxTokens),
       .check = SettingCheck::kNone,
       .defaultText = "4096",
       .help = "token limit of each reply; 0 is the service's default",
       .group = kModel,
       .noDefault = "",
       .example = "",
       .description = "Token limit of each reply; 0 means the service's default."},
      {.name = "OPENAI_MAX_TOKENS_PARAM",
       .parser = ChoiceField(&Config::OpenAIMaxTokensParam),
       .check = SettingCheck::kNone,
       .defaultText = "max_tokens",
       .help = "name of the token limit: max_tokens or max_completion_tokens",
       .group = kModel,
       .noDefault = "",
       .example = "",
       .description = "The request member that carries `OPENAI_MAX_TOKENS`: `max_tokens`, or "
                      "`max_completion_tokens` for reasoning models, which refuse the other. A "
                      "service that refuses `max_tokens` with a 400 makes the agent switch to "
                      "`max_completion_tokens` by itself, once, with a log line. Any other value is "
                      "refused at start-up.",
       .choices = {"max_tokens", "max_completion_tokens"}},
      {.name = "OPENAI_TIMEOUT",
       .parser = DurationField(&Config::OpenAITimeout),
       .check = SettingCheck::kNonNegative,
       .defaultText = "600",
       .help = "seconds one model request may take; 0 for no limit",
       .group = kModel,
       .noDefault = "",
       .example = "",
       .description = "How long one model request may take, the connectivity test at "
                      "start-up included; 0 means no limit. A request that runs out of time is "
                      "retried like any transient failure. Must not be negative."
                      " A duration: seconds, or a number with `ms`, `s`, `m` or `h` (`30s`, `1.5m`, `500ms`)."},
      {.name = "OPENAI_ORG_ID",
       .parser = TextField(&Config::OpenAIOrgID),
       .check = SettingCheck::kNone,
       .defaultText = "",
       .help = "organization sent as OpenAI-Organization (default: none)",
       .group = kModel,
       .noDefault = "(none)",
       .example = "org-change-me",
       .description = "Sent as the `OpenAI-Organization` header of every model request, for a key that "
                      "belongs to several organizations."},
      {.name = "OPENAI_PROJECT_ID",
       .parser = TextField(&Config::OpenAIProjectID),
       .check = SettingCheck::kNone,
       .defaultText = "",
       .help = "project sent as OpenAI-Project (default: none)",
       .group = kModel,
       .noDefault = "(none)",
       .example = "proj_change-me",
       .description = "Sent as the `OpenAI-Project` header of every model request."},
      {.name = "OPENAI_EXTRA_HEADERS",
       .parser = TextField(&Config::OpenAIExtraHeaders),
       .check = SettingCheck::kNone,
       .defaultText = "",
       .help = "JSON object of more headers for the model service (default: none)",
       .group = kModel,
       .noDefault = "(none)",
       .example = "'{\"X-Gateway-Key\": \"${GATEWAY_KEY}\"}'",
       .description = "A JSON object of header names to string values that every model request carries, "
                      "for a gateway that asks for its own; `${VAR}` in a value is replaced by that "
                      "variable. A header named like one the agent sends (`Authorization`, say) replaces "
                      "it. The values are never logged. A value that is not a string, a name that is not "
                      "a header name, a control character in a value, an unset variable or a value over "
                      "64 KiB stops start-up."},
      {.name = "TEV_AGENT_NAME",
       .parser = TextField(&Config::AgentName),
       .check = SettingCheck::kNone,
       .defaultText = "AI Assistant",
       .help = "the agent's name",
       .group = kIdentity,
       .noDefault = "",
       .example = "",
       .description = "The agent's name in its identity."},
      {.name = "TEV_AGENT_SPECIALIZATION",
       .parser = TextField(&Config::Specialization),
       .check = SettingCheck::kNone,
       .defaultText = "general assistance",
       .help = "what it specialises in",
       .group = kIdentity,
       .noDefault = "",
       .example = "",
       .description = "What it specialises in."},
      {.name = "TEV_AGENT_VALUES",
       .parser = TextField(&Config::Values),
       .check = SettingCheck::kNone,
       .defaultText = "helpfulness, accuracy, and collaboration",
       .help = "what it values",
       .group = kIdentity,
       .noDefault = "",
       .example = "",
       .description = "What it values."},
      {.name = "TEV_AGENT_GOALS",
       .parser = TextField(&Config::Goals),
       .check = SettingCheck::kNone,
       .defaultText = "help teammates accomplish their goals and contribute to the team's success",
       .help = "its goals",
       .group = kIdentity,
       .noDefault = "",
       .example = "",
       .description = "Its goals."},
      {.name = "TEV_SYSTEM_PROMPT_FILE",
       .parser = TextField(&Config::SystemPromptFile),
       .check = SettingCheck::kNone,
       .defaultText = "",
       .help = "file whose text replaces the system prompt's instructions (default: none)",
       .group = kIdentity,
       .noDefault = "(built-in instructions)",
       .example = "/etc/tev-agent/prompt.md",
       .description = "A text file (at most 1 MiB) whose text replaces the fixed instructions of the "
                      "system prompt; the date and identity lines stay in front of it, and line ends at "
                      "its end are dropped. A file that cannot be read stops start-up."},
      {.name = "TEV_MAX_QUEUE_SIZE",
       .parser = IntegerField(&Config::MaxQueueSize),
       .check = SettingCheck::kNonNegative,
       .defaultText = "100",
       .help = "capacity of each of the two event queues",
       .group = kWork,
       .noDefault = "",
       .example = "",
       .description = "Capacity of each of the two event queues (tasks, messages). Must not be negative."},
      {.name = "TEV_MAX_ITERATIONS",
       .parser = IntegerField(&Config::MaxIterations),
       .check = SettingCheck::kNone,
       .defaultText = "10",
       .help = "most model calls for one event",
       .group = kWork,
       .noDefault = "",
       .example = "",
       .description = "Most model calls for one event."},
      {.name = "TEV_PARALLEL_TOOL_CALLS",
       .parser = IntegerField(&Config::ParallelToolCalls),
       .check = SettingCheck::kNone,
       .defaultText = "1",
       .help = "tool calls of one model reply run at once (1 to 32)",
       .group = kWork,
       .noDefault = "",
       .example = "",
       .description = "How many tool calls of one model reply run at once, 1 to 32; 1 runs them one "
                      "after another. The tool messages keep the reply's order whatever order the "
                      "calls end in. A value outside 1 to 32 gives the default with a warning.",
       .least = 1,
       .most = kMaxParallelToolCalls},
      {.name = "TEV_WORKERS",
       .parser = IntegerField(&Config::Workers),
       .check = SettingCheck::kNone,
       .defaultText = "1",
       .help = "events answered at once, 1 to 64",
       .group = kWork,
       .noDefault = "",
       .example = "",
       .description = "How many events are answered at once, each in a conversation of its own: 1 to 64; "
                      "a value outside that range gives the default with a warning. Events with equal "
                      "`TEV_ORDER_KEY` values never run at the same time and start in the order they "
                      "arrived, across both queues. With 1, one event at a time, taken from either "
                      "queue.",
       .least = 1,
       .most = 64},
      {.name = "TEV_ORDER_KEY",
       .parser = TextField(&Config::OrderKey),
       .check = SettingCheck::kNone,
       .defaultText = "/id",
       .help = "JSON pointer to the order key in an event (with TEV_WORKERS above 1)",
       .group = kWork,
       .noDefault = "",
       .example = "",
       .description = "A JSON pointer (RFC 6901, such as `/id` or `/task/id`) into an event's contents: "
                      "events whose values there are equal run one at a time, in arrival order. Events "
                      "without that value, or whose contents are not JSON, share one such line. Read "
                      "only with `TEV_WORKERS` above 1; a value that is not a JSON pointer gives the "
                      "default with a warning."},
      {.name = "MCP_CONFIG_PATH",
       .parser = TextField(&Config::MCPConfigPath),
       .check = SettingCheck::kNone,
       .defaultText = "",
       .help = "the external MCP server file (default: none)",
       .group = kServers,
       .noDefault = "(none)",
       .example = "/etc/tev-agent/servers.json",
       .description = "Path of the external MCP server file (the `mcpServers` format)."},
      {.name = "TEV_MCP_TIMEOUT",
       .parser = DurationField(&Config::MCPTimeout),
       .check = SettingCheck::kPositive,
       .defaultText = "30",
       .help = "seconds each MCP request waits for its answer, restarted by a tool's progress",
       .group = kServers,
       .noDefault = "",
       .example = "",
       .description = "How long each MCP request (to the platform and to every external "
                      "server, on every transport) waits for its answer; a server entry's "
                      "`\"timeout\"` replaces it for that server. Each progress notification of a "
                      "tool call starts the wait anew. A request that runs out of time fails with "
                      "\"timeout waiting for response\" and the server is sent "
                      "`notifications/cancelled`. Must be positive. A duration: seconds, or a number with `ms`, `s`, `m` or `h` (`30s`, `1.5m`, `500ms`)."},
      {.name = "TEV_MCP_MAX_CALL_TIME",
       .parser = DurationField(&Config::MCPMaxCallTime),
       .check = SettingCheck::kPositive,
       .defaultText = "600",
       .help = "seconds one MCP tool call may last, whatever its progress",
       .group = kServers,
       .noDefault = "",
       .example = "",
       .description = "How long one MCP tool call may last however often its server reports "
                      "progress; past it the call fails with \"tool call exceeded "
                      "TEV_MCP_MAX_CALL_TIME (600s)\" and the server is sent "
                      "`notifications/cancelled`. Must be positive. A duration: seconds, or a number with `ms`, `s`, `m` or `h` (`30s`, `1.5m`, `500ms`)."},
      {.name = "TEV_LLM_MAX_RETRIES",
       .parser = IntegerField(&Config::LLMMaxRetries),
       .check = SettingCheck::kNone,
       .defaultText = "3",
       .help = "retries of a transient model failure",
       .group = kRecovery,
       .noDefault = "",
       .example = "",
       .description = "Retries of a failed model request that looks transient: an HTTP status "
                      "408, 409, 429 or 5xx, unless the service's `x-should-retry` says otherwise, "
                      "or a transport failure. The words of an error reply never count."},
      {.name = "TEV_LLM_RETRY_DELAY",
       .parser = DurationField(&Config::LLMRetryDelay),
       .check = SettingCheck::kNone,
       .defaultText = "1",
       .help = "seconds before the first retry, doubling",
       .group = kRecovery,
       .noDefault = "",
       .example = "",
       .description = "The wait before the first retry; each later wait doubles. A service's "
                      "`retry-after-ms` or `Retry-After` is waited instead, at most 60 s. A duration: seconds, or a number with `ms`, `s`, `m` or `h` (`30s`, `1.5m`, `500ms`)."},
      {.name = "TEV_MCP_RECONNECT_DELAY",
       .parser = DurationField(&Config::MCPReconnectDelay),
       .check = SettingCheck::kNone,
       .defaultText = "5",
       .help = "seconds between reconnection attempts",
       .group = kRecovery,
       .noDefault = "",
       .example = "",
       .description = "The wait between reconnection attempts after the platform's event stream "
                      "ends; with `TEV_MCP_RESUME` the first wait, each later one doubling up to "
                      "5 minutes. A duration: seconds, or a number with `ms`, `s`, `m` or `h` (`30s`, `1.5m`, `500ms`)."},
      {.name = "TEV_MAX_TOOL_RESULT_BYTES",
       .parser = IntegerField(&Config::MaxToolResultBytes),
       .check = SettingCheck::kNonNegative,
       .defaultText = "1048576",
       .help = "most bytes of one tool result given to the model; 0 for all",
       .group = kRecovery,
       .noDefault = "",
       .example = "",
       .description = "Most bytes of one tool result (or tool error) handed to the model; the rest "
                      "is cut and a marker says how much. 0 hands results over whole. Must not be "
                      "negative."},
      {.name = "TEV_TOOL_SCHEMAS",
       .parser = ChoiceField(&Config::ToolSchemas),
       .check = SettingCheck::kNone,
       .defaultText = "reduced",
       .help = "reduced or full: what the model is given of tool schemas",
       .group = kRecovery,
       .noDefault = "",
       .example = "",
       .description = "What the model is given of each tool's input schema. `reduced`: the "
                      "top-level properties with their type, description and array items. "
                      "`full`: the schema whole (nesting, enums, `$ref`), without `$schema`; a "
                      "tool whose schema is over 64 KiB is sent reduced, with a warning. Any "
                      "other value is refused at start-up.",
       .choices = {"reduced", "full"}},
      {.name = "TEV_MCP_RESUME",
       .parser = SwitchField(&Config::MCPResume),
       .check = SettingCheck::kNone,
       .defaultText = "true",
       .help = "false or 0: a dropped stream asks for a restart instead of resuming",
       .group = kRecovery,
       .noDefault = "",
       .example = "",
       .description = "A boolean (`true`/`false`, `1`/`0`, `yes`/`no`, `on`/`off`, in any case). "
                      "On, a reconnection resumes the platform session. Off, the agent logs that "
                      "a restart is needed at every attempt and never resumes."},
      {.name = "TEV_METRICS_ADDR",
       .parser = TextField(&Config::MetricsAddr),
       .check = SettingCheck::kNone,
       .defaultText = "",
       .help = "host:port for GET /healthz and /metrics; \":port\" is loopback (default: off)",
       .group = kObserve,
       .noDefault = "(off)",
       .example = "127.0.0.1:9464",
       .description = "`host:port` on which the agent answers `GET /healthz` and `GET /metrics` "
                      "(Prometheus text format). A bare `:port` listens on 127.0.0.1 only; a host "
                      "or address listens there. Empty: no listener. A value that is not "
                      "`host:port` with a port from 1 to 65535 is refused at start-up."},
      {.name = "TEV_VERBOSE",
       .parser = SwitchField(&Config::Verbose),
       .check = SettingCheck::kNone,
       .defaultText = "false",
       .help = "true or 1: log the configuration at start-up and each event's figures",
       .group = kLog,
       .noDefault = "",
       .example = "true",
       .description = "A boolean. On, the log gains a line \"Configuration: ...\" at start-up (the "
                      "model, the URLs without their user information, resume, the time-outs and "
                      "the external servers; never a secret) and, after each event, \"Event done: "
                      "URI in N ms (M model call(s), K tool call(s), P prompt + C completion "
                      "tokens)\"."},
  };
  // Every call returns the same vector, so references to entries stay good until static objects
  // are destroyed at exit. Whoever applies the table should note that zero is judged per entry:
  // kNonNegative admits it where it has a meaning, as no limit for OPENAI_TIMEOUT or whole results
  // for TEV_MAX_TOOL_RESULT_BYTES, while kPositive on the two MCP time limits does not. The least
  // and most bounds are another matter: by its description, 40 for TEV_PARALLEL_TOOL_CALLS gives
  // the default 1 with a warning.
  return settings;
}

}  // namespace tev
