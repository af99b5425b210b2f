// A scripted stand-in for an OpenAI-compatible chat-completions service: it
// answers the connectivity test, and an event by writing one note about it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "util.h"

namespace tev::sandbox {

struct ModelReply {
  int status = 200;
  Json body;
  std::string summary;  // one line for the log
};

class ScriptedModel {
 public:
  // The note it writes names this user as its author and this service.
  // apiKey empty: any bearer key is accepted; otherwise only that one, so the
  // agent's handling of a rejected key can be seen.
  ScriptedModel(std::string agentUserId, std::string serviceId, std::string apiKey = "");

  // authorization is the request's Authorization header, body its JSON text.
  ModelReply Reply(const std::string& authorization, std::string_view body);

 private:
  ModelReply text(const Json& request, const std::string& content, const std::string& summary);

  const std::string agentUserId_, serviceId_, apiKey_;
  std::atomic<long> counter_{0};
};

// The text of a GraphQL string literal, quotes included.
std::string GraphQLString(std::string_view text);

}  // namespace tev::sandbox
