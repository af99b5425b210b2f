/*
 * Turns the model settings of a Config into the headers and instructions that go with model
 * requests. ModelHeaders checks the two plain identifiers and leaves the JSON setting to
 * ParseExtraHeaders; its result then goes to ModelHeaderSecrets, which lists the strings to keep
 * out of the log. SystemPromptBody works apart from these and reads a file. Bad input comes back
 * as an error in the Result, and nothing is kept between calls.
 */
#include "app/model_settings.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/input_file.h"
#include "base/json.h"
#include "mcp/server_config.h"
#include "net/http.h"

namespace tev {
namespace {

constexpr char kExtraHeaders[] = "OPENAI_EXTRA_HEADERS environment variable";

// How much of a refused header name an error quotes.
constexpr size_t kMaxQuotedNameBytes = 64;

// The token characters of a header name.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so without the first test a NUL byte
  // would pass as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!isTokenChar(c)) return false;
  return true;
}

Status checkPlain(const char* setting, const std::string& value) {
  if (HoldsControlCharacter(value)) return Error(std::string(setting) + " environment variable holds a control character");
  return OK();
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseExtraHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  // The parser's own message would quote the text, secrets and all.
  auto parsed = ParseJSON(text);
  if (!parsed) return Error(std::string(kExtraHeaders) + " is not valid JSON");
  if (!parsed->is_object()) return Error(std::string(kExtraHeaders) + " must be a JSON object");
  // The first bad entry ends the whole parse; no partial list is ever returned.
  for (const auto& [name, value] : parsed->items()) {
    const std::string where = std::string(kExtraHeaders) + ": header " + JSONString(CutText(name, kMaxQuotedNameBytes));
    if (!isHeaderName(name)) return Error(where + " is not a valid header name");
    if (!value.is_string()) return Error(where + ": value must be a string");
    auto expanded = ExpandVariables(value.get_ref<const std::string&>());
    if (!expanded) return expanded.error().Wrap(where);
    // Checked after expansion, since a variable can bring in a line end that the JSON text did not
    // show and that would split the header.
    if (HoldsControlCharacter(*expanded)) return Error(where + ": value holds a control character");
    headers.emplace_back(name, std::move(*expanded));
  }
  return headers;
}

Result<ChatHeaders> ModelHeaders(const Config& cfg) {
  ChatHeaders out;
  if (Status st = checkPlain("OPENAI_ORG_ID", cfg.OpenAIOrgID); !st) return st.error();
  if (Status st = checkPlain("OPENAI_PROJECT_ID", cfg.OpenAIProjectID); !st) return st.error();
  out.organization = cfg.OpenAIOrgID;
  out.project = cfg.OpenAIProjectID;
  // An empty setting means no extra headers; as JSON, empty text would be an error.
  if (!cfg.OpenAIExtraHeaders.empty()) {
    auto extra = ParseExtraHeaders(cfg.OpenAIExtraHeaders);
    if (!extra) return extra.error();
    out.extra = std::move(*extra);
  }
  return out;
}

std::vector<std::string> ModelHeaderSecrets(const Config& cfg, const ChatHeaders& headers) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : headers.extra) secrets.push_back(value);
  // With K=abc, the value "Bearer ${K}" yields two secrets: "Bearer abc" from the loop above and
  // "abc" here. Unset variables are passed over.
  for (const std::string& variable : VariablesIn(cfg.OpenAIExtraHeaders))
    if (const char* value = std::getenv(variable.c_str())) secrets.emplace_back(value);
  return secrets;
}

Result<std::optional<std::string>> SystemPromptBody(const Config& cfg) {
  const std::string& path = cfg.SystemPromptFile;
  if (path.empty()) return std::optional<std::string>();
  InputFileFault fault;
  auto text = ReadInputFile(path, kMaxInputFileBytes, &fault);
  if (!text) {
    const std::string where = "TEV_SYSTEM_PROMPT_FILE " + path;
    switch (fault.step) {
      case InputFileFault::Step::kOpen: return text.error().Wrap(where + ": cannot open it");
      case InputFileFault::Step::kRead: return text.error().Wrap(where + ": cannot read it");
      default: return text.error().Wrap(where);
    }
  }
  // Only line ends go: "Be brief.\r\n\n" becomes "Be brief.", while trailing spaces stay. A file
  // of nothing but line ends gives an empty string, not nullopt.
  std::string body = std::move(*text);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return std::optional<std::string>(std::move(body));
}

}  // namespace tev
