// A Streamable HTTP MCP server of the kind the SDKs build, in-process on a
// loopback port: sessions, a JSON or an event-stream reply for each request,
// 202 for notifications, DELETE ending a session, a GET stream when asked for
// (405 otherwise) with resumption by Last-Event-ID, every request recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "server_requests.h"
#include "test_util.h"

namespace tev::testing {

struct FakeStreamableOptions {
  enum class Reply { kJSON, kStream };
  Reply reply = Reply::kJSON;
  bool stateful = true;
  // An event-stream reply after initialize's carries a notification and a server
  // request (roots/list, under the response's own id) first.
  bool notificationFirst = false;
  std::string version = "2025-11-25";
  int initializeStatus = 200;
  bool forgetAll = false;   // every session is unknown, even a new one
  bool stallCalls = false;  // tools/call answers only when released
  bool stallAll = false;    // every request answers only when released, initialize included
  std::optional<json> answerID;  // set: every response carries this id instead of the request's
  bool eventLines = true;   // "event: message" before each event's data
  // "json", "line" or "data" (the data of one event in two lines): the
  // tools/call reply padded to padBytes.
  std::string padTo;
  size_t padBytes = 0;
  // An event-stream reply to a tools/call carries the requests of ServerRequestsBefore first.
  bool askFirst = false;

  // GET opens a stream of the server's own: first the events of getEvents,
  // then whatever Push hands it, until the client goes. Without it, GET is 405.
  bool getStream = false;
  std::vector<std::string> getEvents;  // raw event-stream text, each ending in a blank line
  bool getEnds = false;                // the first GET stream ends after getEvents
  int getStatusAfterFirst = 0;         // set: every later GET is answered with it
  // A tools/call's event stream ends after a priming event ("id: c-N", "retry:
  // retryMs") this many times, the GETs resuming it included; the GET that
  // resumes it after that carries the response and stays open.
  int cutCalls = 0;
  int retryMs = 100;
  // A request on an unknown session is answered with this status and body.
  int staleStatus = 404;
  std::string staleBody = R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Session not found"}})";
  // A tools/call of "slow" is answered "done" after slowMs in an event stream, with
  // a notifications/progress of its token every progressEveryMs (0: none) before.
  int slowMs = 0;
  int progressEveryMs = 0;
};

class FakeStreamable {
 public:
  using Reply = FakeStreamableOptions::Reply;
  struct Seen {
    std::string http;    // POST, DELETE
    std::string target;  // path and query
    std::string method;  // the JSON-RPC method, "" for a DELETE or a response
    httplib::Headers headers;
    std::string body;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
    bool Has(const std::string& name) const { return headers.count(name) > 0; }
  };

  using Options = FakeStreamableOptions;

  // routes are added ahead of the fake's own, before it starts listening.
  explicit FakeStreamable(Options options = {}, const std::function<void(httplib::Server&)>& routes = nullptr)
      : options_(std::move(options)) {
    auto& svr = server.server();
    if (routes) routes(svr);
    svr.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    svr.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back({"DELETE", req.target, "", req.headers, req.body});
      live.erase(req.get_header_value("Mcp-Session-Id"));
      res.status = 200;
    });
    svr.Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) { handleGet(req, res); });
    server.Start();
  }
  ~FakeStreamable() {
    release();
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      cv.notify_all();
    }
    server.Stop();
  }

  // The GETs, apart from Requests so that the POSTs keep their places there.
  std::vector<Seen> Gets() const {
    std::lock_guard<std::mutex> lock(mu);
    return gets;
  }
  // Raw event-stream text for the GET streams open now.
  void Push(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu);
    pushed.push_back(event);
    cv.notify_all();
  }
  // GET streams being written to now.
  int OpenStreams() const {
    std::lock_guard<std::mutex> lock(mu);
    return openStreams;
  }

  std::string URL() const { return server.URL() + "/mcp"; }
  // The server forgets every session, as after a restart.
  void Expire() {
    std::lock_guard<std::mutex> lock(mu);
    live.clear();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<Seen> Requests() const {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& s : Requests()) out.push_back(s.http == "POST" ? s.method : s.http);
    return out;
  }

  FakeServer server;
  const Options options_;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<Seen> seen;
  std::set<std::string> live;
  int sessions = 0;
  bool stopping = false;
  std::vector<Seen> gets;
  std::deque<std::string> pushed;
  int openStreams = 0;
  int cuts = 0;             // tools/call streams ended early so far
  json pendingCall;         // the id of the tools/call whose stream was cut
  std::string pendingText;  // and its answer

 private:
  static std::string priming(int n, int retryMs) {
    return "id: c-" + std::to_string(n) + "\nretry: " + std::to_string(retryMs) + "\ndata: \n\n";
  }

  // Holds the stream open, writing what comes, until the client or the fake goes.
  void serveStream(httplib::Response& res, std::string first, bool endAfterFirst) {
    res.set_chunked_content_provider("text/event-stream", [this, first, endAfterFirst, sent = false](
                                                              size_t, httplib::DataSink& sink) mutable {
      if (!sent) {
        sent = true;
        {
          std::lock_guard<std::mutex> lock(mu);
          openStreams++;
        }
        if (!first.empty() && !sink.write(first.data(), first.size())) return streamEnded(false);
        if (endAfterFirst) {
          sink.done();
          return streamEnded(true);
        }
      }
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopping || !pushed.empty(); });
      if (stopping) {
        lock.unlock();
        sink.done();
        return streamEnded(true);
      }
      // A comment line: a client that has gone makes the write fail.
      std::string out = ":\n";
      while (!pushed.empty()) {
        out += pushed.front();
        pushed.pop_front();
      }
      lock.unlock();
      if (!sink.write(out.data(), out.size())) return streamEnded(false);
      return true;
    });
  }
  bool streamEnded(bool result) {
    std::lock_guard<std::mutex> lock(mu);
    openStreams--;
    return result;
  }

  void handleGet(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    gets.push_back({"GET", req.target, "", req.headers, ""});
    if (!options_.getStream && options_.cutCalls == 0) {
      res.status = 405;
      return;
    }
    if (options_.stateful && !live.count(req.get_header_value("Mcp-Session-Id"))) {
      res.status = req.has_header("Mcp-Session-Id") ? options_.staleStatus : 400;
      res.set_content(options_.staleBody, "application/json");
      return;
    }
    std::string last = req.get_header_value("Last-Event-ID");
    if (options_.getStatusAfterFirst != 0 && gets.size() > 1) {
      res.status = options_.getStatusAfterFirst;
      return;
    }
    if (last.rfind("c-", 0) == 0) {
      // Resuming a tools/call's stream: cut again, or its response at last.
      if (cuts < options_.cutCalls) {
        cuts++;
        serveStream(res, priming(cuts, options_.retryMs), true);
        return;
      }
      json response = {{"jsonrpc", "2.0"}, {"id", pendingCall},
                       {"result", {{"content", {{{"type", "text"}, {"text", pendingText}}}}}}};
      serveStream(res, "event: message\nid: c-done\ndata: " + response.dump() + "\n\n", false);
      return;
    }
    std::string first;
    if (last.empty())
      for (const auto& e : options_.getEvents) first += e;
    bool end = options_.getEnds && last.empty();
    if (!options_.getStream) {
      res.status = 405;
      return;
    }
    serveStream(res, first, end);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    json msg = json::parse(req.body, nullptr, false);
    std::string method = msg.is_object() && msg.contains("method") ? msg["method"].get<std::string>() : "";
    json id = msg.is_object() && msg.contains("id") ? msg["id"] : json();
    std::unique_lock<std::mutex> lock(mu);
    seen.push_back({"POST", req.target, method, req.headers, req.body});
    if (options_.answerID && !id.is_null()) id = *options_.answerID;
    if (options_.stallAll && !id.is_null()) {
      cv.wait(lock, [&] { return released; });
      res.status = 503;
      return;
    }
    if (method == "initialize") {
      if (options_.initializeStatus != 200) {
        res.status = options_.initializeStatus;
        res.set_content("no Streamable HTTP here", "text/plain");
        return;
      }
      if (options_.stateful) {
        std::string sid = "session-" + std::to_string(++sessions);
        if (!options_.forgetAll) live.insert(sid);
        res.set_header("Mcp-Session-Id", sid);
      }
      json result = {{"protocolVersion", options_.version},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "fake-streamable"}, {"version", "1.0"}}}};
      answer(res, {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
      return;
    }
    if (options_.stateful && !live.count(req.get_header_value("Mcp-Session-Id"))) {
      res.status = req.has_header("Mcp-Session-Id") ? options_.staleStatus : 400;
      res.set_content(options_.staleBody, "application/json");
      return;
    }
    // A notification, or an answer to one of our own requests.
    if (id.is_null() || method.empty()) {
      res.status = 202;
      return;
    }
    json result;
    if (method == "tools/list") {
      result = {{"tools", {{{"name", "echo"}, {"description", "Echoes"},
                           {"inputSchema", {{"type", "object"}, {"properties", {{"message", {{"type", "string"}}}}}}}}}}};
    } else if (method == "tools/call") {
      if (options_.slowMs > 0 && msg["params"].value("name", "") == "slow") return slow(res, msg);
      if (options_.stallCalls) {
        cv.wait(lock, [&] { return released; });
        res.status = 503;
        return;
      }
      std::string text = "Echo: " + msg["params"]["arguments"].value("message", "");
      if (cuts < options_.cutCalls) {
        cuts++;
        pendingCall = id;
        pendingText = text;
        res.set_content(priming(cuts, options_.retryMs), "text/event-stream");
        return;
      }
      result = {{"content", {{{"type", "text"}, {"text", text}}}}};
    } else {
      res.status = 200;
      answer(res, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
      return;
    }
    answer(res, {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}, method == "tools/call");
  }

  void slow(httplib::Response& res, const json& msg) {
    json token = msg["params"].value("_meta", json::object()).value("progressToken", json());
    json done = {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"content", {{{"type", "text"}, {"text", "done"}}}}}}};
    res.set_chunked_content_provider("text/event-stream", [this, token, done](size_t, httplib::DataSink& sink) {
      auto event = [](const json& m) { return "event: message\ndata: " + m.dump() + "\n\n"; };
      const auto start = std::chrono::steady_clock::now();
      auto next = start + std::chrono::milliseconds(options_.progressEveryMs);
      for (int step = 1;; step++) {
        // Short naps, so that a client that gave up is noticed soon.
        while (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(options_.slowMs)) {
          if (!sink.is_writable()) return false;
          if (options_.progressEveryMs > 0 && std::chrono::steady_clock::now() >= next) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(options_.slowMs)) break;
        next += std::chrono::milliseconds(options_.progressEveryMs);
        std::string note = event({{"jsonrpc", "2.0"},
                                  {"method", "notifications/progress"},
                                  {"params", {{"progressToken", token}, {"progress", step}}}});
        if (!sink.write(note.data(), note.size())) return false;
      }
      std::string last = event(done);
      sink.write(last.data(), last.size());
      sink.done();
      return true;
    });
  }

  void answer(httplib::Response& res, const json& response, bool toolCall = false) {
    std::string text = response.dump();
    if (options_.reply == Reply::kJSON) {
      if (toolCall && options_.padTo == "json" && options_.padBytes > text.size()) text.append(options_.padBytes - text.size(), ' ');
      res.set_content(text, "application/json");
      return;
    }
    std::string body;
    // No request of its own before the session is set up, as the protocol has it.
    auto result = response.find("result");
    bool initialized = result == response.end() || !result->is_object() || !result->contains("serverInfo");
    if (options_.notificationFirst && initialized) {
      body += std::string(options_.eventLines ? "event: message\n" : "") + "data: " +
              json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", "working"}}}}.dump() +
              "\n\n";
      // A request of the server's own whose id equals ours: not our response.
      body += std::string(options_.eventLines ? "event: message\n" : "") + "data: " +
              json{{"jsonrpc", "2.0"}, {"id", response["id"]}, {"method", "roots/list"}}.dump() + "\n\n";
    }
    if (options_.askFirst && toolCall) {
      for (const auto& request : ServerRequestsBefore(response["id"].dump()))
        body += std::string(options_.eventLines ? "event: message\n" : "") + "data: " + request + "\n\n";
    }
    std::string line = "data: " + text;
    if (toolCall && options_.padTo == "line" && options_.padBytes > line.size() + 1) line.append(options_.padBytes - line.size() - 1, ' ');
    if (toolCall && options_.padTo == "data") {
      if (options_.padBytes > text.size()) text.append(options_.padBytes - text.size(), ' ');
      line = "data:" + text.substr(0, text.size() / 2) + "\ndata:" + text.substr(text.size() / 2);
    }
    body += std::string("id: 1\n") + (options_.eventLines ? "event: message\n" : "") + line + "\n\n";
    res.set_content(body, "text/event-stream");
  }
};

}  // namespace tev::testing
