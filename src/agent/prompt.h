// The agent's prompts: who it is on the platform (the system prompt, one a day)
// and what happened (the prompt of one event).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "model/chat_client.h"

namespace tev {

// Who the agent is, as the system prompt tells the model.
struct AgentIdentity {
  std::string name;
  std::string username;  // its login on the platform
  std::string specialization;
  std::string values;
  std::string goals;
};

class Prompt {
 public:
  // body, when given, replaces the fixed working instructions that follow the
  // date and identity lines.
  explicit Prompt(AgentIdentity identity, std::optional<std::string> body = std::nullopt)
      : identity_(std::move(identity)), body_(std::move(body)) {}

  // The identity paragraphs of the system prompt.
  std::string Identity() const;
  // The system prompt of today.
  std::string SystemPrompt() const;
  std::string EventPrompt(const std::string& uri, const std::string& eventData) const;
  // Adds today's system message, encoded once a day.
  void AddSystemMessage(ChatTranscript& transcript) const;

 private:
  std::string systemPrompt(const std::string& date) const;

  const AgentIdentity identity_;
  const std::optional<std::string> body_;
  mutable std::mutex mu_;
  mutable std::string date_;  // of the encoding below; "" before the first event
  mutable std::string encodedSystemMessage_;
};

}  // namespace tev
