// The settings that shape each model request beyond the table's plain values:
// the gateway headers and the system prompt's instructions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config.h"
#include "base/result.h"
#include "model/chat_client.h"

namespace tev {

// The headers of OPENAI_ORG_ID, OPENAI_PROJECT_ID and OPENAI_EXTRA_HEADERS,
// variables expanded. An error names the setting and what is wrong, never a
// value; each extra value is bounded by kMaxHeaderValueBytes.
Result<ChatHeaders> ModelHeaders(const Config& cfg);

// What the log must never show of them: each extra header's value, and the
// value of each variable that OPENAI_EXTRA_HEADERS names, which a service may
// quote on its own.
std::vector<std::string> ModelHeaderSecrets(const Config& cfg, const ChatHeaders& headers);

// OPENAI_EXTRA_HEADERS alone: a JSON object of header names to string values.
Result<std::vector<std::pair<std::string, std::string>>> ParseExtraHeaders(std::string_view text);

// The text of TEV_SYSTEM_PROMPT_FILE without the line ends at its end, or
// nullopt when the setting is empty; an error names the file.
Result<std::optional<std::string>> SystemPromptBody(const Config& cfg);

}  // namespace tev
