// The HTTP client every component uses, over libcurl's multi interface so that a
// transfer ends at once when its cancel signal closes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

namespace tev {

// A time-out for HttpRequest: a positive limit below a millisecond stays a
// limit (1 ms) instead of turning into "no limit".
std::chrono::milliseconds HttpMillis(std::chrono::nanoseconds d);

// The most of a response body that Do reads into memory; a stream handler is
// given every byte instead and keeps its own bounds.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

// See HttpRequest::bodyParts.
inline constexpr size_t kJoinedBodyBytes = 64 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body sent from where its pieces lie, one after the other, instead of body;
  // they must stay until Do returns, which may read them more than once. For a
  // body of up to kJoinedBodyBytes, one copy costs less than what libcurl does
  // with pieces: it sends them apart from the request's head, one more segment
  // for both ends to handle.
  std::vector<std::string_view> bodyParts;
  std::chrono::milliseconds timeout{0};         // whole exchange; 0 = no limit
  std::chrono::milliseconds connectTimeout{0};  // 0 = libcurl's default
  bool tcpKeepAlive = false;
};

struct HttpResponse {
  long status = 0;
  std::string statusLine;   // "503 Service Unavailable"
  std::string contentType;
  // Of the final response, names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // empty when a stream handler took the body

  // The first value of the header with this lower-case name, or nullptr.
  const std::string* Header(std::string_view lowerName) const;
};

// For responses read as they arrive. onHead sees the status and headers; returning
// false ends the exchange there, successfully, without reading the body. onData
// gets the body in chunks; returning false ends the exchange successfully.
struct HttpStreamHandler {
  std::function<bool(const HttpResponse& head)> onHead;
  std::function<bool(std::string_view chunk)> onData;
};

// A client keeps a few connections for reuse; safe to use from several threads.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. A transport failure reads `Post "URL": cause`; when cancel
  // closes, the exchange ends within milliseconds and the cause is "context canceled".
  // A body over kMaxBodyBytes ends it with "response body of at least %d bytes
  // exceeds the limit of 16777216 bytes (<status line>)".
  Result<HttpResponse> Do(const HttpRequest& req, const DoneSignal* cancel = nullptr,
                          const HttpStreamHandler* stream = nullptr);

 private:
  struct Conn;
  std::unique_ptr<Conn> take();
  static bool setUp(Conn& conn, const HttpRequest& req);
  void give(std::unique_ptr<Conn> conn);

  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// " (HTTP status 502, content type "text/html", URL http://host/query)": what
// to add at the end of an error about a reply that was not what the caller
// expected. User information in the URL is left out (WithoutUserInfo).
std::string ReplyDetails(const HttpResponse& resp, const std::string& url);

// A header line is built from the name and the value as they are: a line end
// or another control character (tab aside) there would forge further lines.
bool HoldsControlCharacter(std::string_view text);

// "OK", "Not Found", ... ("" for codes it does not know).
std::string HttpStatusText(long code);

}  // namespace tev
