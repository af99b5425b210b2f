// The bench's fake team platform (login, the event stream, the message endpoint)
// and model service (a tool call first, then a text), each on a loopback port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_listener.h"

namespace bench {

using namespace std::chrono_literals;
using nlohmann::json;

inline std::string frame(const std::string& data) { return "event: message\ndata: " + data + "\n\n"; }

inline std::string notification(int n) {
  return R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"tev://events/taskCreated","contents":{"uri":"tev://events/taskCreated","text":"{\"id\":\"t)" +
         std::to_string(n) + R"(\",\"title\":\"Write the report\",\"status\":\"open\"}"}}})";
}

// The text of a tool result, as JSON string content, of about n bytes.
inline std::string resultText(size_t n) {
  std::string text;
  while (text.size() < n) text += "task " + std::to_string(text.size()) + ": \\\"write the report\\\"\\n";
  return text;
}

inline json toolList(size_t count) {
  json tools = json::array();
  tools.push_back({{"name", "introspect"},
                   {"description", "Discover the GraphQL schema"},
                   {"inputSchema", {{"type", "object"}, {"properties", {{"typeName", {{"type", "string"}}}}}}}});
  tools.push_back({{"name", "query"},
                   {"description", "Read data from the TEV database"},
                   {"inputSchema",
                    {{"type", "object"},
                     {"properties", {{"query", {{"type", "string"}, {"description", "A GraphQL query"}}}}},
                     {"required", {"query"}}}}});
  tools.push_back({{"name", "mutate"},
                   {"description", "Create, update, or delete data"},
                   {"inputSchema",
                    {{"type", "object"},
                     {"properties", {{"mutation", {{"type", "string"}, {"description", "A GraphQL mutation"}}}}},
                     {"required", {"mutation"}}}}});
  for (size_t i = tools.size(); i < count; i++) {
    std::string n = std::to_string(i);
    tools.push_back(
        {{"name", "service_tool_" + n},
         {"description", "Operation number " + n + " of a service: takes an identifier and a free-form note."},
         {"inputSchema",
          {{"type", "object"},
           {"properties",
            {{"id", {{"type", "string"}, {"description", "The identifier"}}},
             {"note", {{"type", "string"}, {"description", "What to record"}}},
             {"limit", {{"type", "integer"}, {"description", "At most this many"}}}}},
           {"required", {"id"}}}}});
  }
  return tools;
}

// ---- The platform: login, the event stream, the message endpoint ----

class Platform {
 public:
  Platform(size_t tools, size_t resultBytes) {
    toolsResult_ = json{{"tools", toolList(tools)}}.dump();
    callResult_ = R"({"content":[{"type":"text","text":")" + resultText(resultBytes) + R"("}]})";
    svr_.Post("/query", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":{"login":{"token":"bench-token","user":{"id":"u1","email":"bench@tev.local"}}}})",
                      "application/json");
    });
    svr_.Get("/mcp", [this](const httplib::Request&, httplib::Response& res) { stream(res); });
    svr_.Post("/mcp/message", [this](const httplib::Request& req, httplib::Response& res) { message(req, res); });
    // As real servers: connections kept, small writes not held back.
    svr_.set_keep_alive_max_count(100000000);
    svr_.set_tcp_nodelay(true);
    listener_.Start(svr_);
  }
  ~Platform() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    listener_.Stop();
  }
  std::string URL() const { return listener_.URL(); }
  size_t Streams() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_.size();
  }
  void Push(size_t session, std::string bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (session >= 1 && session <= streams_.size()) streams_[session - 1]->push_back(std::move(bytes));
    }
    cv_.notify_all();
  }
  std::string LastCall() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastCall_;
  }

 private:
  void stream(httplib::Response& res) {
    auto q = std::make_shared<std::deque<std::string>>();
    size_t session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      streams_.push_back(q);
      session = streams_.size();
    }
    Push(session, "event: endpoint\ndata: /mcp/message?sessionId=" + std::to_string(session) + "\n\n");
    res.set_chunked_content_provider("text/event-stream", [this, q](size_t, httplib::DataSink& sink) {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, 100ms, [&] { return stop_ || !q->empty(); })) return sink.is_writable();
      if (stop_) return false;
      std::deque<std::string> out;
      out.swap(*q);
      lock.unlock();
      for (const auto& s : out)
        if (!sink.write(s.data(), s.size())) return false;
      return true;
    });
  }

  void message(const httplib::Request& req, httplib::Response& res) {
    json msg = json::parse(req.body, nullptr, false);
    std::string method = msg.is_object() && msg.contains("method") ? msg["method"].get<std::string>() : "";
    size_t session = std::stoul(req.get_param_value("sessionId"));
    const std::string* result = nullptr;
    static const std::string init =
        R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{},"resources":{"subscribe":true}},"serverInfo":{"name":"bench","version":"1"}})";
    static const std::string resources = R"({"resources":[{"uri":"tev://events/taskCreated","name":"Task created"}]})";
    static const std::string empty = "{}";
    if (method == "initialize") result = &init;
    if (method == "tools/list") result = &toolsResult_;
    if (method == "resources/list") result = &resources;
    if (method == "resources/subscribe") result = &empty;
    if (method == "tools/call") {
      result = &callResult_;
      std::lock_guard<std::mutex> lock(mu_);
      lastCall_ = req.body;
    }
    if (result && msg.contains("id"))
      Push(session, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + msg["id"].dump() + ",\"result\":" + *result +
                        "}\n\n");
    res.status = 202;
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("Accepted", 8);
      sink.done();
      return true;
    });
  }

  httplib::Server svr_;
  LoopbackListener listener_;
  std::string toolsResult_, callResult_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<std::deque<std::string>>> streams_;
  std::string lastCall_;
  bool stop_ = false;
};

// ---- The model service: a tool call first, then a text ----

class Model {
 public:
  explicit Model(bool callTools) : callTools_(callTools) {
    svr_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      bool toolTurn = req.body.find("\"role\":\"tool\"") != std::string::npos;
      bool offered = req.body.find("\"tools\":") != std::string::npos;
      bool call = callTools_ && offered && !toolTurn;
      static const std::string callReply =
          R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"query","arguments":"{\"query\":\"{ tasks { id title status } }\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":900,"completion_tokens":20,"total_tokens":920}})";
      static const std::string textReply =
          R"({"id":"chatcmpl-2","object":"chat.completion","created":1700000000,"model":"gpt-4","choices":[{"index":0,"message":{"role":"assistant","content":"I noted the new task."},"finish_reason":"stop"}],"usage":{"prompt_tokens":950,"completion_tokens":8,"total_tokens":958}})";
      res.set_content(call ? callReply : textReply, "application/json");
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (call) first_ = req.body;
        if (toolTurn) second_ = req.body;
        count_++;
      }
      cv_.notify_all();
    });
    svr_.set_keep_alive_max_count(100000000);
    svr_.set_tcp_nodelay(true);
    listener_.Start(svr_);
  }
  ~Model() {
    listener_.Stop();
  }
  std::string URL() const { return listener_.URL(); }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  bool WaitCount(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  std::pair<std::string, std::string> Bodies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {first_, second_};
  }

 private:
  bool callTools_;
  httplib::Server svr_;
  LoopbackListener listener_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t count_ = 0;
  std::string first_, second_;
};

}  // namespace bench
