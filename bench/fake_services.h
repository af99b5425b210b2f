// The bench's fake team platform (login, the event stream, the message endpoint)
// and model service (a tool call first, then a text), each on a loopback port.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_listener.h"

namespace bench {

using namespace std::chrono_literals;
using nlohmann::json;

// The blank line at the end closes the event. data must hold no line break, since one would end
// the data field early and cut the JSON short.
inline std::string frame(const std::string& data) { return "event: message\ndata: " + data + "\n\n"; }

// JSON inside JSON: the text member is itself a serialized object, hence the backslashes kept by
// the raw strings. n = 7 gives a task with id t7. The result is bare JSON and needs frame() around
// it before it can go on a stream.
inline std::string notification(int n) {
  return R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"tev://events/taskCreated","contents":{"uri":"tev://events/taskCreated","text":"{\"id\":\"t)" +
         std::to_string(n) + R"(\",\"title\":\"Write the report\",\"status\":\"open\"}"}}})";
}

// The text of a tool result, as JSON string content, of about n bytes.
inline std::string resultText(size_t n) {
  // Quotes and line ends are appended already escaped, so the text can be spliced between quotes
  // without another dump. Whole lines are added until n is reached: the first is 30 bytes and the
  // second, which starts "task 30:", is 31, so n = 50 yields 61. n = 0 yields an empty text.
  std::string text;
  while (text.size() < n) text += "task " + std::to_string(text.size()) + ": \\\"write the report\\\"\\n";
  return text;
}

inline json toolList(size_t count) {
  json tools = json::array();
  tools.push_back({{"name", "introspect"},
                   {"description", "Discover the GraphQL schema"},
                   {"inputSchema", {{"type", "object"}, {"properties", {{"typeName", {{"type", "string"}}}}}}}});
  // In nlohmann's brace syntax a list of pairs led by strings becomes an object, while {"query"}
  // alone becomes an array, which is the form "required" needs.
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
  // Counting starts at the three tools above, so a count below 3 still returns those three, and a
  // count of 5 adds service_tool_3 and service_tool_4.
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

// httplib serves each connection, kept alive or waiting, on a thread of its pool:
// a pool of n threads (httplib takes the pool it is handed and deletes it).
inline void SetThreads(httplib::Server& svr, size_t n) {
  // Has to run before the server starts listening, which is when httplib calls the factory. An
  // open event stream occupies one thread for as long as it lasts: with n = 4 and one stream,
  // three are left for other connections.
  if (n > 0) svr.new_task_queue = [n] { return new httplib::ThreadPool(n); };
}

// ---- The platform: login, the event stream, the message endpoint ----

struct PlatformShape {
  size_t tools = 3;
  size_t resultBytes = 200;
  // 0 and 1 both list just taskCreated; 3 adds resource-1 and resource-2.
  size_t resources = 1;  // tev://events/taskCreated, then tev://bench/resource-N
  // Each resources/subscribe is answered on the stream this long after it came.
  std::chrono::milliseconds subscribeDelay{0};
  size_t threads = 0;  // httplib's own pool when 0
};

// When the subscriptions of a start-up came and went.
struct SubscribeTimes {
  std::chrono::steady_clock::time_point streamOpened;  // the newest stream
  // For delayed answers, taken once the answer is in its stream's queue. Holds the clock's epoch
  // until the first answer.
  std::chrono::steady_clock::time_point lastAnswered;
  size_t answered = 0;
  size_t peakWaiting = 0;  // most subscriptions received and not yet answered
};

// Results do not travel in the reply to the POST: message() acknowledges with 202 and queues the
// result for the session's stream, where the provider set by stream() writes it out. With a
// subscribe delay, a further thread, answerLate(), sits between the two for subscriptions.
class Platform {
 public:
  Platform(size_t tools, size_t resultBytes) : Platform(PlatformShape{tools, resultBytes}) {}
  explicit Platform(const PlatformShape& shape) : subscribeDelay_(shape.subscribeDelay) {
    // The result bodies are built once, before the server listens, and just read afterwards, so
    // the handlers use them without holding mu_.
    toolsResult_ = json{{"tools", toolList(shape.tools)}}.dump();
    callResult_ = R"({"content":[{"type":"text","text":")" + resultText(shape.resultBytes) + R"("}]})";
    resourcesResult_ = R"({"resources":[{"uri":"tev://events/taskCreated","name":"Task created"})";
    for (size_t i = 1; i < shape.resources; i++)
      resourcesResult_ += R"(,{"uri":"tev://bench/resource-)" + std::to_string(i) + R"(","name":"Resource )" +
                          std::to_string(i) + R"("})";
    resourcesResult_ += "]}";
    SetThreads(svr_, shape.threads);
    // Without a delay there is no such thread and message() answers subscriptions itself.
    if (subscribeDelay_ > 0ms) delayer_ = std::thread([this] { answerLate(); });
    svr_.Post("/query", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":{"login":{"token":"bench-token","user":{"id":"u1","email":"bench@tev.local"}}}})",
                      "application/json");
    });
    svr_.Get("/mcp", [this](const httplib::Request&, httplib::Response& res) { stream(res); });
    svr_.Post("/mcp/message", [this](const httplib::Request& req, httplib::Response& res) { message(req, res); });
    // As real servers: connections kept, small writes not held back.
    svr_.set_keep_alive_max_count(100000000);
    svr_.set_tcp_nodelay(true);
    // Last, because the routes, the pool and the result strings must be in place before a request
    // can arrive.
    listener_.Start(svr_);
  }
  ~Platform() {
    {
      // stop_ changes under mu_, so a thread that has tested it but not yet gone to sleep cannot
      // miss the notifications below.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    lateCv_.notify_all();
    // The thread uses this object's members, so it must be gone before they are; destroying a
    // std::thread that is still joinable would also terminate the process.
    if (delayer_.joinable()) delayer_.join();
    listener_.Stop();
  }
  std::string URL() const { return listener_.URL(); }
  // Streams opened so far, including those whose client has gone, because entries are not removed.
  size_t Streams() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_.size();
  }
  // Takes mu_ itself, so the caller must not hold it.
  void Push(size_t session, std::string bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Sessions count from 1: session 1 is streams_[0]. An unknown number, 0 included, is dropped
      // silently.
      if (session >= 1 && session <= streams_.size()) streams_[session - 1]->push_back(std::move(bytes));
    }
    // All streams wait on the same cv_, so each is woken and looks at its own queue.
    cv_.notify_all();
  }
  std::string LastCall() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastCall_;
  }
  SubscribeTimes Subscriptions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subscriptions_;
  }

 private:
  void stream(httplib::Response& res) {
    // Shared, as the provider below goes on using the queue after this method has returned.
    auto q = std::make_shared<std::deque<std::string>>();
    size_t session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      streams_.push_back(q);
      session = streams_.size();
      subscriptions_.streamOpened = std::chrono::steady_clock::now();
    }
    // Tells the client where to post. message() reads the session number back from that URL to
    // find this stream again.
    Push(session, "event: endpoint\ndata: /mcp/message?sessionId=" + std::to_string(session) + "\n\n");
    res.set_chunked_content_provider("text/event-stream", [this, q](size_t, httplib::DataSink& sink) {
      std::unique_lock<std::mutex> lock(mu_);
      // A quiet stream wakes every 100 ms to check that its client is still there; returning true
      // has httplib call the provider again.
      if (!cv_.wait_for(lock, 100ms, [&] { return stop_ || !q->empty(); })) return sink.is_writable();
      if (stop_) return false;
      std::deque<std::string> out;
      // Takes everything queued in one go, in order, so the writes happen without mu_ and a slow
      // client does not hold up the other streams.
      out.swap(*q);
      lock.unlock();
      for (const auto& s : out)
        if (!sink.write(s.data(), s.size())) return false;
      return true;
    });
  }

  void message(const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, a malformed body parses to a discarded value, which is not an object:
    // the method is then empty and no result is chosen.
    json msg = json::parse(req.body, nullptr, false);
    std::string method = msg.is_object() && msg.contains("method") ? msg["method"].get<std::string>() : "";
    size_t session = std::stoul(req.get_param_value("sessionId"));
    // Stays null for a method not named below, which gets its 202 and nothing on the stream.
    const std::string* result = nullptr;
    static const std::string init =
        R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{},"resources":{"subscribe":true}},"serverInfo":{"name":"bench","version":"1"}})";
    static const std::string empty = "{}";
    if (method == "initialize") result = &init;
    if (method == "tools/list") result = &toolsResult_;
    if (method == "resources/list") result = &resourcesResult_;
    if (method == "resources/subscribe") {
      result = &empty;
      std::lock_guard<std::mutex> lock(mu_);
      if (subscribeDelay_ > 0ms && msg.contains("id")) {
        // The answer is built now and waits in late_. Clearing result keeps the Push at the end
        // from sending it a second time.
        late_.push_back({std::chrono::steady_clock::now() + subscribeDelay_, session, answer(msg["id"], empty)});
        // Three subscriptions arriving within one delay make this 3.
        subscriptions_.peakWaiting = std::max(subscriptions_.peakWaiting, late_.size());
        lateCv_.notify_all();
        result = nullptr;
      } else {
        subscriptions_.lastAnswered = std::chrono::steady_clock::now();
        subscriptions_.answered++;
      }
    }
    if (method == "tools/call") {
      result = &callResult_;
      std::lock_guard<std::mutex> lock(mu_);
      lastCall_ = req.body;
    }
    // A JSON-RPC message without an id is a notification and gets no answer. The locks taken above
    // have ended with their blocks, which Push relies on.
    if (result && msg.contains("id")) Push(session, answer(msg["id"], *result));
    res.status = 202;
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("Accepted", 8);
      sink.done();
      return true;
    });
  }

  // result is inserted as it stands, so it must be serialized JSON on one line. id.dump() keeps
  // the id's type: 7 stays a number and "7" a string.
  static std::string answer(const json& id, const std::string& result) {
    return "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"result\":" + result + "}\n\n";
  }

  // The delay is the same for every answer, so they fall due in the order they came.
  void answerLate() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      lateCv_.wait(lock, [&] { return stop_ || !late_.empty(); });
      if (stop_) return;
      // True means stop; false means the front entry is due. Entries added during the wait leave
      // the reference to the front's due time valid, as a deque's push_back does not move
      // elements, and no other thread pops. With a 50 ms delay, subscriptions at 0 and 10 ms are
      // answered at 50 and 60 ms.
      if (lateCv_.wait_until(lock, late_.front().due, [&] { return stop_; })) return;
      Late due = std::move(late_.front());
      late_.pop_front();
      // Push locks mu_, which is not recursive, so holding it here would deadlock.
      lock.unlock();
      Push(due.session, std::move(due.bytes));
      lock.lock();
      subscriptions_.lastAnswered = std::chrono::steady_clock::now();
      subscriptions_.answered++;
    }
  }

  struct Late {
    std::chrono::steady_clock::time_point due;
    size_t session;
    std::string bytes;
  };

  httplib::Server svr_;
  LoopbackListener listener_;
  std::string toolsResult_, callResult_, resourcesResult_;
  const std::chrono::milliseconds subscribeDelay_;
  // Guards the streams and their queues, lastCall_, subscriptions_, late_ and stop_; mutable so
  // the const getters can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Separate from cv_, so that traffic on the streams does not wake the delaying thread.
  std::condition_variable lateCv_;
  // Indexed by session - 1. Entries stay in place, which keeps session numbers valid.
  std::vector<std::shared_ptr<std::deque<std::string>>> streams_;
  std::string lastCall_;
  SubscribeTimes subscriptions_;
  std::deque<Late> late_;
  bool stop_ = false;
  std::thread delayer_;
};

// ---- The model service: a tool call first, then a text ----

class Model {
 public:
  // replyDelay: how long the model thinks before each reply, as a real one takes seconds.
  explicit Model(bool callTools, std::chrono::milliseconds replyDelay = 0ms, size_t threads = 0)
      : callTools_(callTools), replyDelay_(replyDelay) {
    SetThreads(svr_, threads);
    svr_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      // The wait holds a pool thread, so the pool's size limits how many requests can be thinking
      // at once.
      if (replyDelay_ > 0ms) think();
      // A plain text search, which expects compact JSON: a space after the colon would hide the
      // match. A tool message in the body marks the second turn of a conversation, which gets the
      // text reply.
      bool toolTurn = req.body.find("\"role\":\"tool\"") != std::string::npos;
      bool offered = req.body.find("\"tools\":") != std::string::npos;
      bool call = callTools_ && offered && !toolTurn;
      static const std::string callReply =
          R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"query","arguments":"{\"query\":\"{ tasks { id title status } }\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":900,"completion_tokens":20,"total_tokens":920}})";
      static const std::string textReply =
          R"({"id":"chatcmpl-2","object":"chat.completion","created":1700000000,"model":"gpt-4","choices":[{"index":0,"message":{"role":"assistant","content":"I noted the new task."},"finish_reason":"stop"}],"usage":{"prompt_tokens":950,"completion_tokens":8,"total_tokens":958}})";
      // httplib sends this after the handler returns, so the counters below can move slightly
      // before the client has its reply.
      res.set_content(call ? callReply : textReply, "application/json");
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (call) first_ = req.body;
        if (toolTurn) {
          second_ = req.body;
          answered_++;
          lastAnswer_ = std::chrono::steady_clock::now();
        }
        count_++;
      }
      cv_.notify_all();
    });
    svr_.set_keep_alive_max_count(100000000);
    svr_.set_tcp_nodelay(true);
    listener_.Start(svr_);
  }
  ~Model() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Ends the waits in think() early, so shutdown need not sit through a long replyDelay_.
      stop_ = true;
    }
    stopCv_.notify_all();
    listener_.Stop();
  }
  std::string URL() const { return listener_.URL(); }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  // n is a total since the start, not a number of further requests: to wait for two more, pass
  // Count() + 2. False means the timeout passed first.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  // The newest request answered with a tool call and the newest that carried a tool's result;
  // either is empty until there has been one.
  std::pair<std::string, std::string> Bodies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {first_, second_};
  }
  // Replies to a tool's result: with one tool call per event, events answered.
  size_t Answered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
  }
  std::chrono::steady_clock::time_point LastAnswer() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastAnswer_;
  }
  // The most requests that waited for their reply at once.
  size_t PeakInFlight() const {
    // Stays 0 without a reply delay, since think() does the counting.
    std::lock_guard<std::mutex> lock(mu_);
    return peakInFlight_;
  }

 private:
  void think() {
    std::unique_lock<std::mutex> lock(mu_);
    inFlight_++;
    peakInFlight_ = std::max(peakInFlight_, inFlight_);
    // Waiting releases mu_, which lets other requests enter and be counted; three that overlap
    // here bring the peak to 3.
    stopCv_.wait_for(lock, replyDelay_, [&] { return stop_; });
    inFlight_--;
  }

  bool callTools_;
  const std::chrono::milliseconds replyDelay_;
  httplib::Server svr_;
  LoopbackListener listener_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Apart from cv_, so that a finished request does not wake the ones still thinking.
  std::condition_variable stopCv_;
  size_t count_ = 0;
  size_t answered_ = 0;
  std::chrono::steady_clock::time_point lastAnswer_;
  size_t inFlight_ = 0, peakInFlight_ = 0;
  bool stop_ = false;
  std::string first_, second_;
};

}  // namespace bench
