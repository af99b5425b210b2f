// tev-sandbox: a local substitute for the TEV platform (GraphQL login, MCP over
// HTTP + server-sent events, tools over an in-memory store) and a scripted model.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mcp.h"
#include "model.h"
#include "store.h"
#include "util.h"

namespace tev::sandbox {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string email = "agent@tev.local";
  std::string password = "sandbox";
  bool model = true;  // serve /v1/chat/completions
  std::string modelKey;  // empty: the model takes any API key
  std::chrono::milliseconds keepAlive{15000};
  size_t workers = 32;  // each open event stream holds one
  LogFn log;            // empty: standard error
};

class Sandbox {
 public:
  explicit Sandbox(Options options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Binds and serves on a thread of its own; returns the port.
  Outcome<int> Start();
  // Ends every stream, stops serving and joins; repeatable.
  void Stop();

  int Port() const { return port_; }
  std::string URL() const;
  // Admin endpoints exist only when bound to a loopback address.
  bool AdminEnabled() const { return admin_; }

  Store& store() { return store_; }
  McpServer& mcp() { return mcp_; }
  size_t DropStreams();

 private:
  void routes();
  void adminRoutes();
  void login(const httplib::Request& req, httplib::Response& res);
  void log(const std::string& line) const { log_(line); }

  const Options options_;
  const LogFn log_;
  const bool admin_;
  TokenTable tokens_;
  Store store_;
  McpServer mcp_;
  ScriptedModel model_;
  // Declared last: destroyed first, so no handler outlives what it uses.
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tev::sandbox
