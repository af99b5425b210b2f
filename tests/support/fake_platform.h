// An in-process stand-in for the TEV platform on a loopback port: the MCP event
// stream (GET .../mcp), the message endpoint (POST, answered 202, responses put on
// the stream) and the GraphQL login (POST .../query), with every request recorded.
//
//   FakePlatform platform;                 // listening once constructed
//   auto client = NewSSEClient(platform.URL(), "tok");
//   client->Connect();                     // each new stream first gets the endpoint event
//   platform.SetHandler([](const std::string& method, const json& params, const json& id)
//                           -> std::optional<json> { return FakePlatform::ResultFor(id, {}); });
//   platform.SendResourceUpdated("tev://tasks/1", "text");  // frames go to the newest stream
//   platform.EndStream();                  // ends the newest stream cleanly
//   platform.Messages();                   // the JSON-RPC messages POSTed so far
// Without SetHandler, the default answers initialize, tools/list (SetTools),
// resources/list (SetResources), resources/subscribe and tools/call (SetToolHandler).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "test_util.h"

namespace tev::testing {

class FakePlatform {
 public:
  struct Recorded {
    std::string method;  // HTTP method
    std::string target;  // path and query, as requested
    std::string body;
    httplib::Headers headers;
    int remotePort = 0;  // tells the client's connections apart
    // The header's value, or "" when it was not sent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
  };

  // Answers one POSTed JSON-RPC message (id is null for notifications) with the whole
  // response message to put on the stream, or nullopt for none.
  using Handler = std::function<std::optional<json>(const std::string& method, const json& params, const json& id)>;
  // The "result" of a tools/call.
  using ToolHandler = std::function<json(const std::string& name, const json& arguments)>;

  // start = false lets a test add routes through server() before Start.
  explicit FakePlatform(bool start = true);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  void Start();
  // Releases every blocked stream at once, then stops the server. Repeatable.
  void Stop();
  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.Port(); }
  httplib::Server& server() { return server_.server(); }

  static json ResultFor(const json& id, json result);
  static json ErrorFor(const json& id, int64_t code, const std::string& message);

  // ---- Event stream ----
  // Status for new streams; anything but 200 refuses them with body as text.
  void SetStreamStatus(int status, std::string body = "");
  // Announced as the first event of every new stream; nullopt announces nothing.
  // The default announces "/mcp/message?sessionId=N" for the N-th stream (1 first).
  void SetEndpoint(std::optional<std::string> endpoint);
  // Frames pushed with no stream open wait for the next one (after its endpoint).
  void SendRaw(std::string bytes);
  void SendEvent(const std::string& event, const std::string& data);
  void SendEndpoint(const std::string& endpoint);
  void SendMessage(const std::string& jsonText);
  void SendResourceUpdated(const std::string& uri, const std::string& text);
  // The standard shape: the uri alone, its text to be read with resources/read.
  void SendResourceUpdatedURI(const std::string& uri);
  void SendToolsListChanged();
  void SendResourcesListChanged();
  // line, count times, made as the stream is written rather than held.
  void SendFlood(std::string line, size_t count);
  // Ends the newest stream cleanly once its frames are out; with none open, the
  // next stream ends right after its first frames.
  void EndStream();
  size_t StreamCount() const;  // streams opened so far
  size_t OpenStreams() const;  // streams still being served
  bool WaitForStreams(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<Recorded> StreamRequests() const;

  // ---- Message endpoint (any POST path other than .../query) ----
  void SetHandler(Handler handler);
  void SetTools(json tools);
  void SetResources(json resources);
  // Lists of tools and resources answered this many items a page (0: one page),
  // the next page's cursor being "page-<its first index>".
  void SetPageSize(size_t n);
  // What resources/read answers for uri: {"contents": contents}; a uri without
  // contents is answered with error -32002 "Resource not found".
  void SetResourceContents(const std::string& uri, json contents);
  void SetToolHandler(ToolHandler handler);
  // The raw JSON text of a tools/call "result" (anything, valid or not), put on
  // the stream as it is; nullopt leaves the call to the other handlers.
  using RawToolHandler = std::function<std::optional<std::string>(const std::string& name)>;
  void SetRawToolResult(RawToolHandler handler);
  // The POST's own reply; default 202 with an empty body. With forMethod, only for
  // messages of that JSON-RPC method.
  void SetPostReply(int status, std::string body = "", std::optional<std::string> forMethod = std::nullopt);
  // Sends the POST replies' bodies chunked, as servers that stream their replies do.
  void SetPostReplyChunked(bool chunked);
  // The client connections the POSTs came on so far.
  size_t PostConnections() const;
  // Time between putting a response on the stream and replying to its POST.
  void SetReplyDelay(std::chrono::milliseconds delay);
  // Each resources/subscribe is answered on the stream delay(uri) after it came,
  // its POST replied to at once, as a platform that works on it meanwhile does.
  // Null (the default) answers within the POST's handling.
  using SubscribeDelay = std::function<std::chrono::milliseconds(const std::string& uri)>;
  void SetSubscribeDelay(SubscribeDelay delay);
  // The most resources/subscribe requests received and not yet answered at once.
  size_t PeakSubscribesInFlight() const;
  std::vector<Recorded> Requests() const;
  // The POST bodies parsed (null for a body that is not JSON).
  std::vector<json> Messages() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // ---- GraphQL login ----
  void SetLoginToken(std::string token);  // default "test-token"
  void SetLoginErrors(std::vector<std::string> messages);
  void SetLoginStatus(int status);  // default 200
  // Sent verbatim instead of the built answer.
  void SetLoginBody(std::optional<std::string> body);
  // A login answer whose token is bytes long, made as it is written (0: off).
  void SetLoginFlood(size_t bytes);
  std::vector<Recorded> LoginRequests() const;

 private:
  struct Frame {
    Frame(std::string b, size_t n = 1) : bytes(std::move(b)), repeat(n) {}
    std::string bytes;
    size_t repeat;  // times it is still to be written
  };
  struct Stream {
    size_t number = 0;
    std::deque<Frame> frames;
    bool ending = false;
    bool open = true;
  };

  void installRoutes();
  void push(Frame frame, std::optional<size_t> streamNumber = std::nullopt);
  std::optional<json> defaultHandler(const std::string& method, const json& params, const json& id);
  void handleStream(const httplib::Request& req, httplib::Response& res);
  void handleMessage(const httplib::Request& req, httplib::Response& res);
  void handleLogin(const httplib::Request& req, httplib::Response& res);
  void answerLater(std::chrono::milliseconds delay, std::string frame, std::optional<size_t> session);
  void answerDelayed();
  static Recorded record(const httplib::Request& req);

  FakeServer server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool started_ = false;

  int streamStatus_ = 200;
  std::string streamBody_;
  bool defaultEndpoint_ = true;
  std::optional<std::string> endpoint_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::deque<Frame> waiting_;  // frames for the next stream
  bool endNext_ = false;
  std::vector<Recorded> streamRequests_;

  Handler handler_;
  json tools_ = json::array();
  json resources_ = json::array();
  size_t pageSize_ = 0;
  std::map<std::string, json> resourceContents_;
  ToolHandler toolHandler_;
  RawToolHandler rawToolHandler_;
  int postStatus_ = 202;
  std::string postBody_;
  bool postChunked_ = false;
  std::map<std::string, std::pair<int, std::string>> postReplyFor_;
  std::chrono::milliseconds replyDelay_{0};
  SubscribeDelay subscribeDelay_;
  struct Delayed {
    std::string frame;
    std::optional<size_t> session;
  };
  std::multimap<std::chrono::steady_clock::time_point, Delayed> delayed_;
  size_t subscribesInFlight_ = 0;
  size_t peakSubscribesInFlight_ = 0;
  std::thread delayer_;  // puts delayed answers on the stream; started with the first
  std::vector<Recorded> requests_;

  std::string loginToken_ = "test-token";
  std::vector<std::string> loginErrors_;
  int loginStatus_ = 200;
  std::optional<std::string> loginBody_;
  size_t loginFlood_ = 0;
  std::vector<Recorded> loginRequests_;
};

}  // namespace tev::testing
