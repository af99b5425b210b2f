/*
 * Keeps one MCP client in service and replaces it when its peer goes away. After Start, one thread
 * alternates between waiting for the current client to end and bringing up a fresh one, while
 * calls copy client_ under mu_ and run outside that lock. A call that cannot reach the peer can
 * wake the thread through down_; stop_ ends its waits, and Close joins it before closing the
 * client left in service.
 */
#include "mcp/supervisor.h"

#include <algorithm>
#include <utility>

#include "base/figures.h"
#include "base/format.h"
#include "base/log.h"

namespace tev {

// Returns the current delay and prepares the next. With the defaults the delays run 1, 2, 4 and so
// on to 256 s, then 300 s: 256 is past max / 2 = 150, so max is taken without doubling, which also
// rules out overflow.
std::chrono::nanoseconds RestartBackoff::Next(std::chrono::nanoseconds ran) {
  if (ran >= s_.reset) next_ = s_.initial;
  const auto delay = next_;
  next_ = next_ >= s_.max / 2 ? s_.max : std::min(next_ * 2, s_.max);
  return delay;
}

SupervisedServer::SupervisedServer(SupervisedPeer peer, Supervision supervision, std::shared_ptr<MCPClient> running)
    : peer_(std::move(peer)), supervision_(supervision), first_(running), client_(std::move(running)) {}

void SupervisedServer::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || thread_.joinable() || !first_) return;
  thread_ = std::thread([this, first = std::move(first_)] { run(first); });
}

SupervisedServer::~SupervisedServer() { (void)Close(); }

Result<CallToolResult> SupervisedServer::CallTool(const std::string& name, const json& arguments) {
  std::shared_ptr<MCPClient> client;
  DoneSignal down;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = client_;
    down = down_;
  }
  if (!client)
    return Error(ErrorKind::kTransport,
                 "MCP server '" + peer_.name + "' is " + (peer_.remote ? "reconnecting" : "restarting"));
  auto result = client->CallTool(name, arguments);
  // A refused connection or a cut exchange; a time-out or an HTTP status is a
  // server that answers, and a closed client is our own doing.
  if (!result && peer_.downOnCallFailure && result.error().kind() == ErrorKind::kTransport && !stop_.IsClosed()) {
    std::lock_guard<std::mutex> lock(mu_);
    // A late failure of a client already replaced must not bring down its successor. Of several
    // failing calls, the first one's reason is kept.
    if (client_ == client && !down.IsClosed()) {
      downWhy_ = result.error().message();
      down.Close();
    }
  }
  return result;
}

Status SupervisedServer::Close() {
  std::lock_guard<std::mutex> closing(closeMu_);
  std::shared_ptr<MCPClient> client, attempt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.Close();
    if (closed_) return OK();
    closed_ = true;
    client = client_;
    attempt = attempt_;
  }
  // A start under way ends at once; the thread then sees stop_.
  if (attempt) (void)attempt->Close();
  // With closed_ set, Start can no longer assign thread_, so it is read without mu_. Holding mu_
  // here would deadlock, as the thread may need it to finish.
  if (thread_.joinable()) thread_.join();
  // The thread has let go of every client but the one in service.
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Read again because bringBack may have put a fresh client in service just after its own look
    // at stop_.
    client = client_;
  }
  if (client) return client->Close();
  return OK();
}

std::string SupervisedServer::awaitGone(const std::shared_ptr<MCPClient>& client) {
  DoneSignal down;
  {
    std::lock_guard<std::mutex> lock(mu_);
    down = down_;
  }
  Select sel;
  sel.Done(stop_);
  sel.Done(client->transport().correlator().Done());
  sel.Done(down);
  sel.Wait();
  if (stop_.IsClosed()) return "";
  std::string why = client->transport().GoneReason();
  if (why.empty() && down.IsClosed()) {
    std::lock_guard<std::mutex> lock(mu_);
    why = downWhy_;
  }
  return why;
}

void SupervisedServer::run(std::shared_ptr<MCPClient> client) {
  RestartBackoff backoff(supervision_);
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    const std::string why = awaitGone(client);
    // Closed by someone else without a reason: nothing to bring back.
    if (why.empty()) return;
    const std::string line =
        "MCP server '" + peer_.name + "' " + (peer_.remote ? "is unreachable: " : "") + why;
    SetServerUp(peer_.name, false);
    if (!peer_.restart) {
      // The client stays in service, so that calls fail with what became of it.
      Log(line);
      return;
    }
    const auto delay = backoff.Next(std::chrono::steady_clock::now() - since);
    Log(line + (peer_.remote ? "; reconnecting in " : "; restarting in ") + FormatDuration(delay));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Cleared before the old client is closed, so new calls fail at once instead of entering it.
      client_ = nullptr;
    }
    (void)client->Close();
    client = bringBack(backoff, delay);
    if (!client) return;
    since = std::chrono::steady_clock::now();
  }
}

std::shared_ptr<MCPClient> SupervisedServer::bringBack(RestartBackoff& backoff, std::chrono::nanoseconds delay) {
  for (;;) {
    if (!SleepFor(delay, stop_)) return nullptr;
    std::shared_ptr<MCPClient> fresh = peer_.make();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked under the lock that publishes attempt_: either Close finds the attempt and ends
      // it, or this sees closed_ and never connects.
      if (closed_) return nullptr;
      attempt_ = fresh;
    }
    auto tools = start(*fresh);
    {
      std::lock_guard<std::mutex> lock(mu_);
      attempt_ = nullptr;
    }
    if (stop_.IsClosed()) {
      (void)fresh->Close();
      return nullptr;
    }
    if (tools) {
      const size_t count = tools->size();
      // Runs without mu_ and before client_ is set, so calls keep failing at once until back has
      // returned.
      if (peer_.back) peer_.back(fresh, std::move(*tools));
      {
        std::lock_guard<std::mutex> lock(mu_);
        client_ = fresh;
        // The old signal may already be closed; left in place, it would end the next awaitGone at
        // once.
        down_ = DoneSignal();
        downWhy_.clear();
      }
      Log("MCP server '" + peer_.name + "' is back: " + std::to_string(count) + " tools");
      return fresh;
    }
    (void)fresh->Close();
    // A failed start counts as a run of zero, so the delays go on growing across attempts: 1 s,
    // then 2 s, then 4 s.
    delay = backoff.Next(std::chrono::nanoseconds::zero());
    Log("Warning: Failed to " + std::string(peer_.remote ? "reconnect to" : "restart") + " MCP server '" +
        peer_.name + "': " + tools.error().message() + (peer_.remote ? "; reconnecting in " : "; restarting in ") +
        FormatDuration(delay));
  }
}

Result<std::vector<Tool>> SupervisedServer::start(MCPClient& client) {
  if (Status started = client.Connect(); !started) return started.error().Wrap("failed to start");
  if (auto init = client.Initialize(); !init) return init.error().Wrap("failed to initialize");
  auto tools = client.ListTools();
  if (!tools) return tools.error().Wrap("failed to list tools");
  return tools;
}

}  // namespace tev
