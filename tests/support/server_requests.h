// The requests a fake peer sends before it answers a tool call when told to ask
// first: one of each kind the client answers, the last under the call's own id.
#pragma once

#include <string>
#include <vector>

namespace tev::testing {

inline std::vector<std::string> ServerRequestsBefore(const std::string& callID) {
  return {
      R"({"jsonrpc":"2.0","id":"ping-1","method":"ping"})",
      R"({"jsonrpc":"2.0","id":41,"method":"roots/list","params":{}})",
      R"({"jsonrpc":"2.0","id":"s-1","method":"sampling/createMessage","params":{"messages":[],"maxTokens":1}})",
      R"({"jsonrpc":"2.0","id":)" + callID + R"(,"method":"ping"})",
  };
}

// What the client must answer to them when the call's id is 2, in sorted order.
inline std::vector<std::string> AnswersToServerRequests() {
  return {
      R"({"jsonrpc":"2.0","id":"ping-1","result":{}})",
      R"({"jsonrpc":"2.0","id":"s-1","error":{"code":-32601,"message":"Method not found"}})",
      R"({"jsonrpc":"2.0","id":2,"result":{}})",
      R"({"jsonrpc":"2.0","id":41,"result":{"roots":[]}})",
  };
}

}  // namespace tev::testing
