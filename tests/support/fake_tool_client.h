// A scripted stand-in for an external server's client, for router and agent tests:
// records every call and close, answers through a handler.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mcp/records.h"
#include "mcp/tool_client.h"

namespace tev::testing {

inline CallToolResult TextResult(const std::vector<std::string>& texts, bool isError = false) {
  CallToolResult r;
  for (const auto& t : texts) {
    ContentBlock block;
    block.Type = "text";
    block.Text = t;
    r.Content.push_back(std::move(block));
  }
  r.IsError = isError;
  return r;
}

// A tool whose schema has one property per entry (name -> JSON type).
inline Tool MakeTool(const std::string& name, const std::map<std::string, std::string>& properties = {},
                     const std::string& description = "") {
  Tool t;
  t.Name = name;
  t.Description = description;
  t.InputSchema.Type = "object";
  for (const auto& [prop, type] : properties) t.InputSchema.Properties[prop] = Property{type, prop + " value", {}};
  return t;
}

class FakeToolClient : public ToolClient {
 public:
  using Handler = std::function<Result<CallToolResult>(const std::string& name, const json& arguments)>;
  struct Call {
    std::string name;
    json arguments;
  };

  // Without a handler every call answers one text block "<label>:<name>". After
  // Close, calls fail as a closed stdio client's do.
  explicit FakeToolClient(std::string label = "fake", Handler handler = {}, Status closeResult = OK())
      : label_(std::move(label)), handler_(std::move(handler)), closeResult_(std::move(closeResult)) {}

  Result<CallToolResult> CallTool(const std::string& name, const json& arguments) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(Call{name, arguments});
      if (closes_ > 0) return Error("failed to send request: client closed");
    }
    if (handler_) return handler_(name, arguments);
    return TextResult({label_ + ":" + name});
  }

  Status Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closes_++;
    return closeResult_;
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int CloseCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }

 private:
  std::string label_;
  Handler handler_;
  Status closeResult_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  int closes_ = 0;
};

}  // namespace tev::testing
