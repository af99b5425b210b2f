/*
 * Joins the store, the login tokens, the MCP server and the scripted model behind one HTTP server
 * and runs its life cycle. Start binds the port, registers the routes and listens on a separate
 * thread; Stop takes these down in a fixed order. GraphQL and admin handlers work on the data
 * inside store_.Run, and changes come back through the store's listener, which passes them to the
 * subscribed event streams and logs them. A change made over an admin route can thus reach a
 * connected agent as a notification.
 */
#include "sandbox.h"

#include <condition_variable>
#include <mutex>

#include "executor.h"

namespace tev::sandbox {
namespace {

void JsonReply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(Dump(body) + "\n", "application/json");
}

// Starts with a space so the listener can append it straight after the id. Objects without a
// title, such as messages, are shown by their content; with neither, nothing is added.
std::string Title(const Json& object) {
  auto it = object.find("title");
  if (it != object.end() && it->is_string()) return " \"" + Clip(it->get<std::string>(), 80) + "\"";
  it = object.find("content");
  if (it != object.end() && it->is_string()) return " \"" + Clip(it->get<std::string>(), 80) + "\"";
  return "";
}

// A member of the wrong type counts as missing, where value() would throw. An empty string that is
// present is kept, so the default does not replace it.
std::string StrOr(const Json& obj, const char* key, const std::string& def) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : def;
}

// Opened once; Wait returns when it is.
class Latch {
 public:
  // Opening again is harmless, and Start relies on that: both the queue factory and the end of the
  // listener thread may call this.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // The predicate is checked before sleeping, so a Wait that comes after Open returns at once.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Where the admin commands' tasks and messages come from: a teammate.
constexpr const char* kTeammate = "user-2";

}  // namespace

// Members are initialised in the order sandbox.h declares them, not the order written here.
// options_ must come first because the others read it, and store_ before model_, whose arguments
// are read from the store.
Sandbox::Sandbox(Options options)
    : options_(std::move(options)),
      log_(options_.log ? options_.log : StderrLogger()),
      admin_(IsLoopbackHost(options_.host)),
      store_(options_.email),
      mcp_(store_, tokens_, log_, McpOptions{options_.keepAlive}),
      model_(store_.AgentUserId(), store_.DefaultServiceId(), options_.modelKey) {
  // The listener captures this, so the Sandbox has to stay at one address; its copy operations are
  // deleted. The number of notified streams is logged only for changes that a resource covers.
  store_.SetListener([this](const Change& c) {
    size_t n = mcp_.Publish(c);
    log("store: " + std::string(ChangeName(c.kind)) + " " + c.object.value("id", "") + Title(c.object) +
        (McpServer::ResourceURI(c.kind).empty() ? "" : " (notified " + std::to_string(n) + " stream(s))"));
  });
}

Sandbox::~Sandbox() { Stop(); }

std::string Sandbox::URL() const {
  std::string host = options_.host.find(':') != std::string::npos && options_.host.front() != '['
                         ? "[" + options_.host + "]"
                         : options_.host;
  return "http://" + host + ":" + std::to_string(port_);
}

// server_ doubles as the "started" flag. A failed bind resets it, so Start can be called again
// after an error.
Outcome<int> Sandbox::Start() {
  if (server_) return Failure{"already started"};
  server_ = std::make_unique<ConnectionServer>();
  const size_t workers = options_.workers;
  // The server's stop() is a no-op until its listener runs, so Start waits for
  // that; the listener asks for its task queue right after it starts running.
  auto running = std::make_shared<Latch>();
  // httplib takes ownership of the queue it gets here.
  server_->new_task_queue = [workers, running] {
    running->Open();
    return new httplib::ThreadPool(workers);
  };
  // One request per connection: no idle keep-alive connection then holds a
  // worker when the server stops, so stopping is prompt.
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(1);
  // Registered before the listener thread exists, so the first connection already finds its
  // handlers and the route table is not changed while requests are served.
  routes();
  // Binding happens on the caller's thread, so a port in use is reported as Start's result.
  // bind_to_any_port returns the port it got or a negative number; bind_to_port returns only a
  // bool, which is mapped to the same convention.
  int port = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                                : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port < 0) {
    server_.reset();
    return Failure{"cannot listen on " + options_.host + ":" + std::to_string(options_.port)};
  }
  port_ = port;
  thread_ = std::thread([this, running] {
    server_->listen_after_bind();
    // Covers a listener that returns without ever asking for its task queue; without this, Start
    // would wait forever. The latch is shared by pointer because this thread can still use it
    // after Start has returned.
    running->Open();
  });
  running->Wait();
  return port;
}

// Does nothing before Start or after an earlier Stop, so the destructor can call it in any state.
void Sandbox::Stop() {
  if (!server_) return;
  // Streams first: each holds a worker that the server joins when it stops.
  mcp_.Shutdown();
  server_->stop();
  // The join must come before the reset: the thread is still inside server_->listen_after_bind()
  // until it ends.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// Unlike Stop, this leaves the server running and open to new streams, so a client's reconnect can
// be tried out.
size_t Sandbox::DropStreams() {
  size_t n = mcp_.DropStreams();
  log("dropped " + std::to_string(n) + " stream(s)");
  return n;
}

void Sandbox::routes() {
  httplib::Server& s = *server_;
  s.Post("/query", [this](const httplib::Request& req, httplib::Response& res) { login(req, res); });
  s.Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) { mcp_.OpenStream(req, res); });
  s.Post("/mcp/message", [this](const httplib::Request& req, httplib::Response& res) { mcp_.PostMessage(req, res); });
  // Both paths share one handler, so a client works whether or not its base URL includes /v1.
  if (options_.model) {
    auto chat = [this](const httplib::Request& req, httplib::Response& res) {
      ModelReply r = model_.Reply(req.get_header_value("Authorization"), req.body);
      log("model: " + r.summary);
      JsonReply(res, r.status, r.body);
    };
    s.Post("/v1/chat/completions", chat);
    s.Post("/chat/completions", chat);
  }
  if (admin_) adminRoutes();
  // Exceptions that escape a handler end here. The client gets a fixed JSON body, and the log
  // names the request but not the exception.
  s.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    log("internal error while serving " + req.method + " " + req.path);
    JsonReply(res, 500, Json{{"error", "internal error"}});
  });
}

// Runs whatever GraphQL document is posted, not just a login; the login field is one callback that
// Execute may use. Failures are given in GraphQL form, with "errors" beside "data". The status is
// 401 when the result is unauthorized, 400 when there are errors and no "data" member, and 200
// otherwise, so a partial result with errors is still 200.
void Sandbox::login(const httplib::Request& req, httplib::Response& res) {
  auto body = ParseJson(req.body);
  if (!body || !body->is_object()) {
    JsonReply(res, 400, Json{{"data", nullptr}, {"errors", Json::array({Json{{"message", "the body must be a JSON object"}}})}});
    return;
  }
  auto query = body->find("query");
  if (query == body->end() || !query->is_string()) {
    JsonReply(res, 400, Json{{"data", nullptr}, {"errors", Json::array({Json{{"message", "\"query\" must be a string"}}})}});
    return;
  }
  ExecContext ctx;
  ctx.surface = Surface::Endpoint;
  // May be empty, and the request still goes on: a client has no token yet when it logs in.
  ctx.viewerId = tokens_.UserFor(BearerToken(req));
  std::string who;
  // Captures locals by reference, which holds because Execute runs and finishes within this call.
  // who is set before the credentials are compared, so a failed attempt is logged with its email
  // too.
  ctx.login = [&](const std::string& email, const std::string& password) -> std::optional<LoginGrant> {
    who = email;
    if (email != options_.email || password != options_.password) return std::nullopt;
    std::string user = store_.AgentUserId();
    return LoginGrant{tokens_.Issue(user), user};
  };
  std::string operationName;
  if (auto it = body->find("operationName"); it != body->end() && it->is_string()) operationName = it->get<std::string>();
  Json variables = body->value("variables", Json(nullptr));
  ExecResult r = store_.Run([&](StoreData& d) { return Execute(d, query->get<std::string>(), variables, operationName, ctx); });
  // who stays empty when no login took place, so ordinary queries add no line here. The email is
  // clipped because the client chooses its length.
  if (!who.empty()) log(r.unauthorized ? "login failed for " + Clip(who, 80) : "login: " + Clip(who, 80));
  // The client reads the body alone; the status is for people and proxies.
  JsonReply(res, r.unauthorized ? 401 : (r.hasErrors && !r.body.contains("data") ? 400 : 200), r.body);
}

void Sandbox::adminRoutes() {
  httplib::Server& s = *server_;
  // A body that is missing or not a JSON object is read as {}, so the handlers fall back to their
  // defaults. They capture this lambda by value because they live on after adminRoutes returns.
  auto bodyOf = [](const httplib::Request& req) -> Json {
    auto b = ParseJson(req.body);
    return b && b->is_object() ? b.value() : Json::object();
  };
  s.Post("/admin/tasks", [this, bodyOf](const httplib::Request& req, httplib::Response& res) {
    Json b = bodyOf(req);
    NewTask in;
    in.title = StrOr(b, "title", "");
    in.content = StrOr(b, "content", "Created from the tev-sandbox command line.");
    in.priority = StrOr(b, "priority", "medium");
    in.createdById = kTeammate;
    // The task is created by the teammate but assigned to the agent, so to the agent it looks like
    // work given by someone else.
    in.assigneeId = store_.AgentUserId();
    auto t = store_.Run([&](StoreData& d) -> Outcome<Json> {
      auto made = d.CreateTask(in);
      if (!made) return Failure{made.error()};
      return d.TaskView(made.value());
    });
    // JsonReply returns void, so this one statement both answers and leaves the handler.
    if (!t) return JsonReply(res, 400, Json{{"error", t.error()}});
    JsonReply(res, 201, t.value());
  });
  // The pattern takes exactly one path segment: /admin/tasks/task-1 gives "task-1" as matches[1],
  // while matches[0] is the whole path.
  s.Post(R"(/admin/tasks/([^/]+))", [this, bodyOf](const httplib::Request& req, httplib::Response& res) {
    Json b = bodyOf(req);
    std::string id = req.matches[1];
    auto t = store_.Run([&](StoreData& d) -> Outcome<Json> {
      // Only members set in the patch are meant to change. A title or status that is not a string
      // is skipped without an error.
      TaskPatch patch;
      if (b.contains("title") && b["title"].is_string()) patch.title = b["title"].get<std::string>();
      if (b.contains("status") && b["status"].is_string()) {
        const TaskStatus* st = d.FindStatusByIdOrLabel(b["status"].get<std::string>());
        // An unknown status fails before UpdateTask is called, so a new title sent in the same
        // request is not applied either. The error lists the labels that exist.
        if (!st) {
          std::string known;
          for (const auto& x : d.statuses) known += (known.empty() ? "" : ", ") + x.label;
          return Failure{"unknown status \"" + b["status"].get<std::string>() + "\" (one of: " + known + ")"};
        }
        patch.statusId = st->id;
      }
      auto updated = d.UpdateTask(id, patch);
      if (!updated) return Failure{updated.error()};
      return d.TaskView(updated.value());
    });
    // The status is chosen by the words of the error: "not found" gives 404, anything else 400.
    // Rewording that message in the store would change the status here.
    if (!t) return JsonReply(res, t.error().find("not found") != std::string::npos ? 404 : 400, Json{{"error", t.error()}});
    JsonReply(res, 200, t.value());
  });
  s.Post("/admin/messages", [this, bodyOf](const httplib::Request& req, httplib::Response& res) {
    Json b = bodyOf(req);
    // The agent is the only receiver. Missing content is passed on as an empty string, and
    // CreateMessage decides whether to accept it.
    NewMessage in{StrOr(b, "content", ""), kTeammate, {store_.AgentUserId()}};
    auto m = store_.Run([&](StoreData& d) -> Outcome<Json> {
      auto made = d.CreateMessage(in);
      if (!made) return Failure{made.error()};
      return d.MessageView(made.value());
    });
    if (!m) return JsonReply(res, 400, Json{{"error", m.error()}});
    JsonReply(res, 201, m.value());
  });
  s.Get("/admin/show", [this](const httplib::Request&, httplib::Response& res) {
    std::string text = store_.Run([](StoreData& d) { return d.Describe(); });
    res.set_content(text, "text/plain; charset=utf-8");
  });
  s.Post("/admin/drop-streams", [this](const httplib::Request&, httplib::Response& res) {
    // Calls the Sandbox method rather than mcp_ directly, so the drop is logged as well.
    JsonReply(res, 200, Json{{"dropped", DropStreams()}});
  });
}

}  // namespace tev::sandbox
