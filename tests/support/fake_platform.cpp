/*
 * Plays an MCP platform over HTTP with server-sent events. A GET opens an event stream, a POST
 * carries a JSON-RPC message, and the answer to it travels back as a frame on a stream while the
 * POST itself gets only a configurable status and body. Frames wait in a queue on each stream, or
 * in waiting_ while none can take them, and the stream's content provider drains them. Server
 * threads, the thread for delayed answers and the test share the state under mu_ and wake each
 * other through cv_. Logins are a separate POST route answered directly.
 */
#include "fake_platform.h"

#include <algorithm>
#include <set>
#include <thread>

namespace tev::testing {
namespace {

// How often an idle stream checks whether its client went away. A stream has no
// other way to learn it, and a forgotten stream would hold a server thread.
constexpr auto kLivenessCheck = std::chrono::milliseconds(50);

// The blank line at the end is what completes an event for the client. The data goes on a single
// "data:" line, so it must hold no line breaks.
std::string frameFor(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

}  // namespace

std::string FakePlatform::Recorded::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Tells an absent header from an empty one, which Header cannot, since it returns "" for both.
bool FakePlatform::Recorded::HasHeader(const std::string& name) const { return headers.count(name) > 0; }

FakePlatform::FakePlatform(bool start) {
  if (start) Start();
}

FakePlatform::~FakePlatform() { Stop(); }

// Does nothing on a second call. The flag is set under the lock, so of two callers only one
// installs the routes and starts the server.
void FakePlatform::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
  }
  installRoutes();
  // A platform keeps a client's connection for as long as it is used (httplib: 5 requests).
  server_.server().set_keep_alive_max_count(1000000);
  // Frames are small; without this the system may hold one back to join it with later data, which
  // would add delay to tests.
  server_.server().set_tcp_nodelay(true);
  server_.Start();
}

// Ends waiting streams, delayed replies and the delayer thread through stopping_. Delayed answers
// that are not yet due are dropped.
void FakePlatform::Stop() {
  std::thread delayer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Taken out under the lock but joined outside it, because answerDelayed needs mu_ to see
    // stopping_ and return. No new thread can start after this, as answerLater checks the same
    // flag.
    delayer = std::move(delayer_);
  }
  cv_.notify_all();
  if (delayer.joinable()) delayer.join();
  server_.Stop();
}

json FakePlatform::ResultFor(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json FakePlatform::ErrorFor(const json& id, int64_t code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Copies what tests look at, since the request does not outlive its handler. The target is
// preferred over the path because it keeps the query string, such as the sessionId.
FakePlatform::Recorded FakePlatform::record(const httplib::Request& req) {
  Recorded r;
  r.method = req.method;
  r.target = req.target.empty() ? req.path : req.target;
  r.body = req.body;
  r.headers = req.headers;
  r.remotePort = req.remote_port;
  return r;
}

// The server tries routes in the order they were added, so the login route must come before the
// catch-all POST, which would otherwise take its requests.
void FakePlatform::installRoutes() {
  auto& svr = server_.server();
  svr.Get(".*/mcp", [this](const httplib::Request& req, httplib::Response& res) { handleStream(req, res); });
  svr.Post(".*/query", [this](const httplib::Request& req, httplib::Response& res) { handleLogin(req, res); });
  svr.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handleMessage(req, res); });
}

// ---- Event stream ----

void FakePlatform::SetStreamStatus(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  streamStatus_ = status;
  streamBody_ = std::move(body);
}

// Replaces the built-in endpoint for streams opened from now on. With nullopt they start without
// an endpoint event.
void FakePlatform::SetEndpoint(std::optional<std::string> endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  defaultEndpoint_ = false;
  endpoint_ = std::move(endpoint);
}

// Queues a frame on the newest stream that is open and not ending, or on the numbered one if it
// still qualifies. With streams 1 and 2 open, a frame for 1 goes to 1; once 1 has closed it goes
// to 2. Takes mu_ itself, so callers must not hold it.
void FakePlatform::push(Frame frame, std::optional<size_t> streamNumber) {
  // An empty write would end a chunked stream.
  if (frame.bytes.empty() || frame.repeat == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Stream> target;
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
      if (!(*it)->open || (*it)->ending) continue;
      if (!target) target = *it;
      if (streamNumber && (*it)->number == *streamNumber) {
        target = *it;
        break;
      }
    }
    if (target) {
      target->frames.push_back(std::move(frame));
    } else {
      // With no stream to take it, the frame is kept for the next one, which sends it after its
      // endpoint event.
      waiting_.push_back(std::move(frame));
    }
  }
  cv_.notify_all();
}

// Sends the bytes without any event framing, so a test can split an event over several writes or
// send malformed ones.
void FakePlatform::SendRaw(std::string bytes) { push(std::move(bytes)); }

// Stores the line once with a counter, so a large count costs no memory in the queue. A count of 0
// sends nothing.
void FakePlatform::SendFlood(std::string line, size_t count) { push(Frame(std::move(line), count)); }

void FakePlatform::SendEvent(const std::string& event, const std::string& data) { push(frameFor(event, data)); }

void FakePlatform::SendEndpoint(const std::string& endpoint) { SendEvent("endpoint", endpoint); }

void FakePlatform::SendMessage(const std::string& jsonText) { SendEvent("message", jsonText); }

void FakePlatform::SendResourceUpdated(const std::string& uri, const std::string& text) {
  json note = {{"jsonrpc", "2.0"},
               {"method", "notifications/resources/updated"},
               {"params", {{"uri", uri}, {"contents", {{"uri", uri}, {"text", text}}}}}};
  SendMessage(WriteJSON(note));
}

void FakePlatform::SendResourceUpdatedURI(const std::string& uri) {
  json note = {{"jsonrpc", "2.0"}, {"method", "notifications/resources/updated"}, {"params", {{"uri", uri}}}};
  SendMessage(WriteJSON(note));
}

void FakePlatform::SendToolsListChanged() {
  SendMessage(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
}

void FakePlatform::SendResourcesListChanged() {
  SendMessage(R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})");
}

void FakePlatform::SetResourceContents(const std::string& uri, json contents) {
  std::lock_guard<std::mutex> lock(mu_);
  resourceContents_[uri] = std::move(contents);
}

// Marks the newest open stream that is not already ending. Frames queued before this still go out,
// while push passes the stream over from here on.
void FakePlatform::EndStream() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    bool ended = false;
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
      if ((*it)->open && !(*it)->ending) {
        (*it)->ending = true;
        ended = true;
        break;
      }
    }
    // With no stream to end, the next one opened sends its first frames and then ends.
    if (!ended) endNext_ = true;
  }
  cv_.notify_all();
}

size_t FakePlatform::StreamCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

size_t FakePlatform::OpenStreams() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& s : streams_) n += s->open ? 1 : 0;
  return n;
}

// Counts the streams ever accepted, including closed ones; refused stream requests do not count.
bool FakePlatform::WaitForStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return streams_.size() >= n; });
}

// Waits for an exact number, so 0 can be used to wait until every stream has closed.
bool FakePlatform::WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t open = 0;
    for (const auto& s : streams_) open += s->open ? 1 : 0;
    return open == n;
  });
}

std::vector<FakePlatform::Recorded> FakePlatform::StreamRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streamRequests_;
}

void FakePlatform::handleStream(const httplib::Request& req, httplib::Response& res) {
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    streamRequests_.push_back(record(req));
    // A refused request is recorded but opens no stream, so waiting frames and a pending EndStream
    // are kept for the next accepted one.
    if (streamStatus_ != 200) {
      res.status = streamStatus_;
      res.set_content(streamBody_, "text/plain");
      cv_.notify_all();
      return;
    }
    // Closed streams stay in streams_, so a number is never used twice. It goes out as the
    // sessionId, and handleMessage reads it back to choose the stream for an answer.
    stream->number = streams_.size() + 1;
    if (defaultEndpoint_) {
      stream->frames.push_back(frameFor("endpoint", "/mcp/message?sessionId=" + std::to_string(stream->number)));
    } else if (endpoint_) {
      stream->frames.push_back(frameFor("endpoint", *endpoint_));
    }
    // Waiting frames follow the endpoint event, since a client needs the endpoint before it can do
    // anything else.
    for (auto& f : waiting_) stream->frames.push_back(std::move(f));
    waiting_.clear();
    stream->ending = endNext_;
    endNext_ = false;
    streams_.push_back(stream);
  }
  cv_.notify_all();

  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](size_t, httplib::DataSink& sink) {
        // The server calls this provider again and again, and each call sends at most one frame.
        // Returning false breaks the stream off, while done ends it properly.
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
          if (stopping_) return false;
          if (!stream->frames.empty()) {
            Frame& front = stream->frames.front();
            // Copies the bytes while more repeats are due and moves them for the last one: a
            // repeat of 3 gives two copies and then a move.
            std::string frame = front.repeat > 1 ? front.bytes : std::move(front.bytes);
            if (--front.repeat == 0) stream->frames.pop_front();
            // The write may block on a slow client, so it runs without mu_; otherwise that client
            // would stall every other request and the test itself.
            lock.unlock();
            return sink.write(frame.data(), frame.size());
          }
          // Tested only once the queue is empty, so frames queued before EndStream still reach the
          // client.
          if (stream->ending) {
            lock.unlock();
            sink.done();
            return true;
          }
          bool woken = cv_.wait_for(lock, kLivenessCheck,
                                    [&] { return stopping_ || stream->ending || !stream->frames.empty(); });
          // The wait timed out with nothing to send, so the socket is checked, again without the
          // lock. The loop then starts over, as frames or a stop may have come in meanwhile.
          if (!woken) {
            lock.unlock();
            bool alive = sink.is_writable();
            lock.lock();
            if (!alive) return false;
          }
        }
      },
      [this, stream](bool) {
        {
          // Runs when the server is finished with the response, however the stream ended. The
          // shared pointer keeps the Stream valid until then, and the notification wakes
          // WaitForOpenStreams.
          std::lock_guard<std::mutex> lock(mu_);
          stream->open = false;
        }
        cv_.notify_all();
      });
}

// ---- Message endpoint ----

void FakePlatform::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakePlatform::SetTools(json tools) {
  std::lock_guard<std::mutex> lock(mu_);
  tools_ = std::move(tools);
}

// A size of 0 turns paging off, and lists are then sent whole.
void FakePlatform::SetPageSize(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  pageSize_ = n;
}

void FakePlatform::SetResources(json resources) {
  std::lock_guard<std::mutex> lock(mu_);
  resources_ = std::move(resources);
}

void FakePlatform::SetToolHandler(ToolHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  toolHandler_ = std::move(handler);
}

void FakePlatform::SetRawToolResult(RawToolHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  rawToolHandler_ = std::move(handler);
}

// With forMethod, only POSTs of that JSON-RPC method get this reply, and it wins over the general
// one. This concerns the HTTP reply alone; the answer on the stream is still sent.
void FakePlatform::SetPostReply(int status, std::string body, std::optional<std::string> forMethod) {
  std::lock_guard<std::mutex> lock(mu_);
  if (forMethod) {
    postReplyFor_[*forMethod] = {status, std::move(body)};
    return;
  }
  postStatus_ = status;
  postBody_ = std::move(body);
}

// Delays the HTTP reply to a POST and not the answer on the stream, which handleMessage has dealt
// with by then.
void FakePlatform::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  replyDelay_ = delay;
}

std::vector<FakePlatform::Recorded> FakePlatform::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Keeps one entry per request, with null for a body that does not parse, so the indexes match
// those of Requests().
std::vector<json> FakePlatform::Messages() const {
  std::vector<json> out;
  for (const auto& r : Requests()) {
    auto parsed = ParseJSON(r.body);
    out.push_back(parsed ? *parsed : json());
  }
  return out;
}

bool FakePlatform::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Holds mu_ until it returns, and so also while toolHandler_ runs: a tool handler must not call
// back into methods that lock mu_.
std::optional<json> FakePlatform::defaultHandler(const std::string& method, const json& params, const json& id) {
  // A notification, or the client's answer to a request of ours.
  if (id.is_null() || method.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (method == "initialize") {
    return ResultFor(id, {{"protocolVersion", "2024-11-05"},
                          {"capabilities", {{"tools", json::object()}, {"resources", {{"subscribe", true}}}}},
                          {"serverInfo", {{"name", "TEV Platform"}, {"version", "1.0.0"}}}});
  }
  if (method == "tools/list" || method == "resources/list") {
    const bool isTools = method == "tools/list";
    const json& all = isTools ? tools_ : resources_;
    const size_t pageSize = pageSize_;
    if (pageSize == 0) return ResultFor(id, {{isTools ? "tools" : "resources", all}});
    // With a page size of 2 and 5 items, the first page holds items 0 and 1 and names "page-2",
    // the next names "page-4", and the last holds item 4 with no nextCursor. A cursor without the
    // "page-" prefix starts again from the first item.
    size_t first = 0;
    if (params.is_object() && params.contains("cursor") && params["cursor"].is_string()) {
      std::string cursor = params["cursor"].get<std::string>();
      if (cursor.rfind("page-", 0) == 0) first = std::stoul(cursor.substr(5));
    }
    // Clamped to the list, so a cursor past the end gives an empty last page.
    size_t end = std::min(all.size(), first + pageSize);
    json items = json::array();
    for (size_t i = first; i < end; i++) items.push_back(all[i]);
    json page{{isTools ? "tools" : "resources", items}};
    if (end < all.size()) page["nextCursor"] = "page-" + std::to_string(end);
    return ResultFor(id, page);
  }
  if (method == "resources/subscribe") return ResultFor(id, json::object());
  if (method == "resources/read") {
    std::string uri = params.is_object() ? params.value("uri", "") : "";
    auto found = resourceContents_.find(uri);
    if (found == resourceContents_.end()) return ErrorFor(id, -32002, "Resource not found");
    return ResultFor(id, {{"contents", found->second}});
  }
  if (method == "tools/call") {
    std::string name = params.is_object() ? params.value("name", "") : "";
    json args = params.is_object() && params.contains("arguments") ? params["arguments"] : json::object();
    if (toolHandler_) return ResultFor(id, toolHandler_(name, args));
    return ResultFor(id, {{"content", json::array({{{"type", "text"}, {"text", "ok"}}})}});
  }
  return ErrorFor(id, -32601, "Method not found");
}

void FakePlatform::handleMessage(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(record(req));
    // Copied so that it can run without mu_. Unlike a tool handler, it may therefore send events
    // or call setters on this object.
    handler = handler_;
  }
  cv_.notify_all();

  // A body that does not parse, or is no object, leaves the method empty and the id null. The
  // default handler then answers nothing, but the POST still gets its HTTP reply.
  auto parsed = ParseJSON(req.body);
  json msg = parsed ? *parsed : json();
  std::string method;
  json params, id;
  if (msg.is_object()) {
    if (msg.contains("method") && msg["method"].is_string()) method = msg["method"].get<std::string>();
    if (msg.contains("params")) params = msg["params"];
    if (msg.contains("id")) id = msg["id"];
  }
  // Stays empty if the parameter is missing or no number, and push then picks the newest stream.
  std::optional<size_t> session;
  if (req.has_param("sessionId")) {
    try {
      session = std::stoul(req.get_param_value("sessionId"));
    } catch (const std::exception&) {
    }
  }
  std::optional<std::string> raw;
  {
    // The raw handler runs under mu_ and must not call methods that lock it. It applies only to
    // tools/call requests with an id and object params, and goes ahead of both other handlers.
    std::lock_guard<std::mutex> lock(mu_);
    if (rawToolHandler_ && method == "tools/call" && !id.is_null() && params.is_object())
      raw = rawToolHandler_(params.value("name", ""));
  }
  if (raw) {
    // The result text is pasted in without parsing, so a test can send key orders, number forms or
    // broken JSON that a json value could not keep.
    push(frameFor("message", "{\"jsonrpc\":\"2.0\",\"id\":" + WriteJSON(id) + ",\"result\":" + *raw + "}"), session);
  } else {
    const bool subscribe = method == "resources/subscribe" && !id.is_null();
    std::optional<std::chrono::milliseconds> later;
    if (subscribe) {
      std::lock_guard<std::mutex> lock(mu_);
      // The count goes up before the maximum is taken, so a single subscribe gives a peak of 1 and
      // two that overlap give 2. The delay callback below also runs under mu_.
      peakSubscribesInFlight_ = std::max(peakSubscribesInFlight_, ++subscribesInFlight_);
      if (subscribeDelay_) later = subscribeDelay_(params.is_object() ? params.value("uri", "") : "");
    }
    std::optional<json> response = handler ? handler(method, params, id) : defaultHandler(method, params, id);
    // Exactly one side counts the subscribe out again: answerDelayed for a delayed answer, or the
    // branch below for one sent at once or not at all.
    if (response && later) {
      answerLater(*later, frameFor("message", WriteJSON(*response)), session);
    } else {
      // Counted out before the answer can reach the client, which may then send the next.
      if (subscribe) {
        std::lock_guard<std::mutex> lock(mu_);
        subscribesInFlight_--;
      }
      if (response) push(frameFor("message", WriteJSON(*response)), session);
    }
  }

  int status;
  std::string body;
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto special = postReplyFor_.find(method);
    status = special != postReplyFor_.end() ? special->second.first : postStatus_;
    body = special != postReplyFor_.end() ? special->second.second : postBody_;
    delay = replyDelay_;
  }
  if (delay.count() > 0) {
    // Waits on cv_ instead of sleeping, so mu_ is free meanwhile and Stop cuts the delay short.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, delay, [&] { return stopping_; });
  }
  res.status = status;
  if (body.empty()) return;
  bool chunked;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chunked = postChunked_;
  }
  if (!chunked) {
    res.set_content(body, "text/plain");
    return;
  }
  // The provider runs after this function has returned, so the body is captured by value.
  res.set_chunked_content_provider("text/plain", [body](size_t, httplib::DataSink& sink) {
    sink.write(body.data(), body.size());
    sink.done();
    return true;
  });
}

// The callback gets the uri of each subscribe request and decides whether its answer is put off,
// and by how long. Other methods are not affected.
void FakePlatform::SetSubscribeDelay(SubscribeDelay delay) {
  std::lock_guard<std::mutex> lock(mu_);
  subscribeDelay_ = std::move(delay);
}

size_t FakePlatform::PeakSubscribesInFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peakSubscribesInFlight_;
}

// Returns at once; the frame is sent by the delayer thread, which is started with the first
// delayed answer. Once stopping_ is set the answer is dropped.
void FakePlatform::answerLater(std::chrono::milliseconds delay, std::string frame, std::optional<size_t> session) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    delayed_.emplace(std::chrono::steady_clock::now() + delay, Delayed{std::move(frame), session});
    if (!delayer_.joinable()) delayer_ = std::thread([this] { answerDelayed(); });
  }
  // Wakes the thread even if it sleeps towards a later time: while it waits for an answer due in
  // 500 ms, a new one due in 100 ms becomes the first entry and shortens the wait.
  cv_.notify_all();
}

// Sends delayed answers in order of their due time until stopping_ is set. Every wait is followed
// by a fresh look at the queue, because cv_ is also notified for unrelated changes and the first
// entry may be a new one.
void FakePlatform::answerDelayed() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (delayed_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = delayed_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    // Moved out before the erase, which destroys the entry.
    Delayed due = std::move(first->second);
    delayed_.erase(first);
    // Counted out before the push, for the client may send its next subscribe as soon as it reads
    // the answer, and that would raise the peak wrongly.
    subscribesInFlight_--;
    // push locks mu_ itself, so keeping it here would deadlock.
    lock.unlock();
    push(std::move(due.frame), due.session);
    lock.lock();
  }
}

void FakePlatform::SetPostReplyChunked(bool chunked) {
  std::lock_guard<std::mutex> lock(mu_);
  postChunked_ = chunked;
}

// Tells connections apart by the client's port: three messages from ports 5001, 5001 and 5002 give
// 2. Streams and logins are not counted, as they are recorded elsewhere.
size_t FakePlatform::PostConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<int> ports;
  for (const auto& r : requests_) ports.insert(r.remotePort);
  return ports.size();
}

// ---- GraphQL login ----

void FakePlatform::SetLoginToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  loginToken_ = std::move(token);
}

// A non-empty list replaces the token answer with null data and these errors; an empty list brings
// the token back.
void FakePlatform::SetLoginErrors(std::vector<std::string> messages) {
  std::lock_guard<std::mutex> lock(mu_);
  loginErrors_ = std::move(messages);
}

void FakePlatform::SetLoginStatus(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  loginStatus_ = status;
}

void FakePlatform::SetLoginBody(std::optional<std::string> body) {
  std::lock_guard<std::mutex> lock(mu_);
  loginBody_ = std::move(body);
}

void FakePlatform::SetLoginFlood(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  loginFlood_ = bytes;
}

std::vector<FakePlatform::Recorded> FakePlatform::LoginRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loginRequests_;
}

// Chooses the answer in a fixed order: the flood, then a set body, then errors, then the token.
// The login status applies to all four.
void FakePlatform::handleLogin(const httplib::Request& req, httplib::Response& res) {
  std::string email;
  if (auto parsed = ParseJSON(req.body); parsed && parsed->is_object()) {
    // Falls back to an empty object if there are no variables, and the email then stays empty. The
    // reference keeps the returned temporary alive until the end of the block.
    const json& vars = parsed->value("variables", json::object());
    if (vars.is_object() && vars.contains("email") && vars["email"].is_string()) email = vars["email"].get<std::string>();
  }
  std::lock_guard<std::mutex> lock(mu_);
  loginRequests_.push_back(record(req));
  cv_.notify_all();
  res.status = loginStatus_;
  if (loginFlood_ > 0) {
    const std::string head = R"({"data":{"login":{"token":")";
    const std::string tail = R"("}}})";
    // Counts the filler bytes sent over all calls of the provider. It is shared because the
    // lambda's own captures are read-only copies. The provider runs without mu_, so the total is
    // copied too.
    auto sent = std::make_shared<size_t>(0);
    size_t total = loginFlood_;
    res.set_chunked_content_provider("application/json", [=](size_t, httplib::DataSink& sink) {
      static const std::string chunk(1 << 20, 't');
      // The opening goes out with the first filler. For 2,500,000 bytes the calls send 1,048,576,
      // 1,048,576 and 402,848, and a fourth call adds the tail, so the whole is valid JSON with a
      // token of exactly that length.
      if (*sent == 0 && !sink.write(head.data(), head.size())) return false;
      if (*sent >= total) {
        sink.write(tail.data(), tail.size());
        sink.done();
        return true;
      }
      size_t n = std::min(chunk.size(), total - *sent);
      *sent += n;
      return sink.write(chunk.data(), n);
    });
    return;
  }
  if (loginBody_) {
    res.set_content(*loginBody_, "application/json");
    return;
  }
  json answer;
  if (!loginErrors_.empty()) {
    answer["data"] = nullptr;
    answer["errors"] = json::array();
    for (const auto& m : loginErrors_) answer["errors"].push_back({{"message", m}});
  } else {
    answer["data"] = {{"login", {{"token", loginToken_}, {"user", {{"id", "user-1"}, {"email", email}}}}}};
  }
  res.set_content(WriteJSON(answer), "application/json");
}

}  // namespace tev::testing
