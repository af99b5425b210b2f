#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "net/url.h"

namespace tev {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

// How libcurl itself reads a URL given as text (with none of the options that
// would change that set).
constexpr unsigned kURLFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

std::string methodForError(const std::string& method) {
  // "Post", "Get": how transport errors name the method.
  std::string m;
  for (size_t i = 0; i < method.size(); i++)
    m.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                         : std::tolower(static_cast<unsigned char>(method[i]))));
  return m;
}

// Loopback never goes through a proxy; otherwise libcurl's own handling of the
// proxy variables applies. The variables are read when a connection handle is
// made, after the start-up has put the .env file's values in place.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list.append(",").append(v);
      break;
    }
  }
  return list;
}

struct Transfer {
  HttpResponse resp;
  const std::vector<std::string_view>* bodyParts = nullptr;
  size_t part = 0;      // of bodyParts, the one being sent
  size_t partSent = 0;  // of that part
  const HttpStreamHandler* stream = nullptr;
  bool headSeen = false;
  bool stoppedByUs = false;
  std::string pendingReason;
  uint64_t tooLarge = 0;  // the body size that went over kMaxBodyBytes
};

struct Handles {
  CURL* easy;
  Transfer* transfer;
};

bool deliverHead(CURL* easy, Transfer* t);

size_t headerCallback(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handles*>(user);
  Transfer* t = h->transfer;
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a header block: a final status is known now, even when no
    // body byte follows for a long time (an idle event stream).
    long code = 0;
    curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !deliverHead(h->easy, t)) {
      curl_off_t length = -1;
      curl_easy_getinfo(h->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // No body follows: letting the exchange finish keeps the connection for reuse.
      if (length == 0 || code == 204 || code == 304) return len;
      return 0;
    }
    if (code >= 200 && !t->stream) {
      curl_off_t length = -1;
      curl_easy_getinfo(h->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > static_cast<curl_off_t>(kMaxBodyBytes)) {
        t->tooLarge = static_cast<uint64_t>(length);
        return 0;
      }
      // One allocation of the announced size instead of doubling up to it.
      if (length > 0) t->resp.body.reserve(static_cast<size_t>(length));
    }
    return len;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (an interim 100 or a redirect may come first).
    t->resp.contentType.clear();
    t->resp.headers.clear();
    // One allocation for the few headers most replies have, instead of growing to them.
    t->resp.headers.reserve(8);
    size_t sp = line.find(' ');
    t->pendingReason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->pendingReason = std::string(rest.substr(sp2 + 1));
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    auto& [name, value] = t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    // Header names are ASCII tokens, whatever the locale says of other bytes.
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "content-type") t->resp.contentType = value;
  }
  return len;
}

bool deliverHead(CURL* easy, Transfer* t) {
  if (t->headSeen) return true;
  t->headSeen = true;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  t->resp.status = code;
  std::string reason = t->pendingReason.empty() ? HttpStatusText(code) : t->pendingReason;
  t->resp.statusLine = std::to_string(code) + (reason.empty() ? "" : " " + reason);
  if (t->stream && t->stream->onHead && !t->stream->onHead(t->resp)) {
    t->stoppedByUs = true;
    return false;
  }
  return true;
}

}  // namespace

struct HttpClient::Conn {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // libcurl keeps the addresses of these two for the handle's life.
  Handles handles{nullptr, nullptr};
  char errbuf[CURL_ERROR_SIZE] = {};
  // What the handle was last set up for. A request of the same shape only sets
  // what can differ; any other starts again from libcurl's defaults, so nothing
  // of an earlier request (method, body, options) carries over.
  bool configured = false;
  std::string method;
  bool hasBody = false;
  bool inParts = false;
  bool tcpKeepAlive = false;
  long timeoutMs = 0;
  long connectTimeoutMs = 0;
  std::vector<std::pair<std::string, std::string>> headerFields;  // what headerList holds
  Slist headerList;
  std::string url;     // what parsedURL was read from
  CurlURL parsedURL;   // null when libcurl could not read url
  std::string noProxy = noProxyList();

  Conn() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    handles.easy = easy;
  }
  ~Conn() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient() { globalInit(); }
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Conn> HttpClient::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return std::make_unique<Conn>();
}

void HttpClient::give(std::unique_ptr<Conn> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < 4) idle_.push_back(std::move(conn));
}

namespace {

size_t writeCallback(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handles*>(user);
  Transfer* t = h->transfer;
  size_t len = size * n;
  if (!deliverHead(h->easy, t)) return CURL_WRITEFUNC_ERROR;
  if (t->stream && t->stream->onData) {
    if (!t->stream->onData(std::string_view(data, len))) {
      t->stoppedByUs = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (t->resp.body.size() + len > kMaxBodyBytes) {
    t->tooLarge = t->resp.body.size() + len;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t readCallback(char* to, size_t size, size_t n, void* user) {
  Transfer* t = static_cast<Handles*>(user)->transfer;
  const auto& parts = *t->bodyParts;
  size_t room = size * n;
  size_t given = 0;
  while (given < room && t->part < parts.size()) {
    std::string_view rest = parts[t->part].substr(t->partSent);
    size_t take = std::min(rest.size(), room - given);
    if (take > 0) std::memcpy(to + given, rest.data(), take);
    given += take;
    t->partSent += take;
    if (t->partSent == parts[t->part].size()) {
      t->part++;
      t->partSent = 0;
    }
  }
  return given;
}

// libcurl goes back to send the body again, on a new connection when the one
// it reused turned out closed.
int seekCallback(void* user, curl_off_t offset, int origin) {
  Transfer* t = static_cast<Handles*>(user)->transfer;
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<uint64_t>(offset);
  t->part = 0;
  t->partSent = 0;
  const auto& parts = *t->bodyParts;
  while (t->part < parts.size() && left >= parts[t->part].size()) left -= parts[t->part++].size();
  if (left > 0 && t->part == parts.size()) return CURL_SEEKFUNC_FAIL;
  t->partSent = static_cast<size_t>(left);
  return CURL_SEEKFUNC_OK;
}

// The request's header lines, and "Expect:" because libcurl would otherwise add
// "Expect: 100-continue" to larger bodies.
Slist headerList(const std::vector<std::pair<std::string, std::string>>& fields) {
  Slist list;
  std::string line;
  for (const auto& [name, value] : fields) {
    line.assign(name).append(": ").append(value);
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return nullptr;
    list.release();
    list.reset(next);
  }
  curl_slist* next = curl_slist_append(list.get(), "Expect:");
  if (!next) return nullptr;
  list.release();
  list.reset(next);
  return list;
}

}  // namespace

// Sets the handle up for req. The requests on one handle mostly repeat their
// shape (a model's calls, a session's POSTs), and resetting the handle and
// rebuilding its header list for each was a large share of the client's own
// cost; so only a change of shape resets, and the list is rebuilt when it changes.
bool HttpClient::setUp(Conn& conn, const HttpRequest& req) {
  CURL* easy = conn.easy;
  // As a body, a GET's pieces are not sent.
  bool inParts = !req.bodyParts.empty() && req.method != "GET";
  bool hasBody = !req.body.empty() || inParts;
  bool reset = !conn.configured || conn.method != req.method || conn.hasBody != hasBody ||
               conn.inParts != inParts || conn.tcpKeepAlive != req.tcpKeepAlive;
  if (reset) {
    conn.configured = false;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, conn.errbuf);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, conn.noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &conn.handles);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &conn.handles);
    if (req.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.tcpKeepAlive) {
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 10L);
    }
    if (inParts) {
      // What post fields imply for another method; a read callback does not.
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, readCallback);
      curl_easy_setopt(easy, CURLOPT_READDATA, &conn.handles);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekCallback);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &conn.handles);
    }
    conn.method = req.method;
    conn.hasBody = hasBody;
    conn.inParts = inParts;
    conn.tcpKeepAlive = req.tcpKeepAlive;
    conn.timeoutMs = 0;
    conn.connectTimeoutMs = 0;
  }
  if (!conn.headerList || conn.headerFields != req.headers) {
    Slist list = headerList(req.headers);
    if (!list) return false;
    // The handle is pointed at the new list before the old one is freed.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    conn.headerList = std::move(list);
    conn.headerFields = req.headers;
  } else if (reset) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, conn.headerList.get());
  }
  // Handing libcurl the URL parsed once spares it parsing and normalising the
  // text again for every transfer; it reads the parsed URL without changing it.
  if (conn.url != req.url) {
    CurlURL parsed(curl_url());
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, req.url.c_str(), kURLFlags) != CURLUE_OK) parsed.reset();
    curl_easy_setopt(easy, CURLOPT_CURLU, parsed.get());
    // A URL it cannot read goes as text, so that the exchange fails in libcurl's own words.
    if (!parsed) curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    conn.parsedURL = std::move(parsed);
    conn.url = req.url;
  } else if (reset) {
    curl_easy_setopt(easy, CURLOPT_CURLU, conn.parsedURL.get());
    if (!conn.parsedURL) curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  }
  if (inParts) {
    // Without post fields libcurl reads the body from the read callback.
    size_t size = 0;
    for (std::string_view part : req.bodyParts) size += part.size();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (req.method == "POST" || (req.method != "GET" && hasBody)) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  long timeoutMs = req.timeout.count() > 0 ? static_cast<long>(req.timeout.count()) : 0;
  if (timeoutMs != conn.timeoutMs) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    conn.timeoutMs = timeoutMs;
  }
  long connectTimeoutMs = req.connectTimeout.count() > 0 ? static_cast<long>(req.connectTimeout.count()) : 0;
  if (connectTimeoutMs != conn.connectTimeoutMs) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    conn.connectTimeoutMs = connectTimeoutMs;
  }
  conn.configured = true;
  return true;
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req, const DoneSignal* cancel,
                                    const HttpStreamHandler* stream) {
  // Built only on failure: most exchanges never need it.
  auto context = [&req] { return methodForError(req.method) + " \"" + req.url + "\""; };
  auto conn = take();
  if (!conn->easy || !conn->multi) return Error(context() + ": failed to initialise libcurl");
  if (!setUp(*conn, req)) return Error(context() + ": out of memory");
  CURL* easy = conn->easy;

  Transfer t;
  t.stream = stream;
  t.bodyParts = &req.bodyParts;
  conn->handles.transfer = &t;
  char* errbuf = conn->errbuf;
  errbuf[0] = 0;

  CURLM* multi = conn->multi;
  curl_multi_add_handle(multi, easy);

  std::atomic<bool> aborted{false};
  CallbackID cancelID = 0;
  if (cancel) {
    cancelID = cancel->OnClose([multi, &aborted] {
      aborted.store(true);
      curl_multi_wakeup(multi);
    });
  }

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!aborted.load()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      finished = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    long wait = -1;
    curl_multi_timeout(multi, &wait);
    if (wait < 0 || wait > 60000) wait = 60000;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
  }
  // Removing the callback first guarantees it no longer touches this multi handle.
  if (cancel) cancel->RemoveCallback(cancelID);
  curl_multi_remove_handle(multi, easy);
  conn->handles.transfer = nullptr;

  if (aborted.load() && !finished) {
    // The connection may be mid-transfer; do not reuse it.
    return Error(ErrorKind::kCanceled, context() + ": " + CancelToken::kCanceled);
  }
  if (t.stoppedByUs) {
    give(std::move(conn));
    return std::move(t.resp);
  }
  if (t.tooLarge > 0) {
    // The connection is mid-body; it is not reused.
    return Error(ErrorKind::kProtocol, context() + ": response body of at least " + std::to_string(t.tooLarge) +
                 " bytes exceeds the limit of " + std::to_string(kMaxBodyBytes) + " bytes (" + t.resp.statusLine +
                 ")");
  }
  if (result != CURLE_OK) {
    std::string cause = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) cause += " (timeout)";
    // Callers decide on retries by the system's words ("Connection refused",
    // "No route to host"), which libcurl's own text leaves out.
    long osErr = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
      std::string sys = std::error_code(static_cast<int>(osErr), std::generic_category()).message();
      if (cause.find(sys) == std::string::npos) cause += " (" + sys + ")";
    }
    return Error(result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kTransport,
                 context() + ": " + cause);
  }
  deliverHead(easy, &t);
  give(std::move(conn));
  return std::move(t.resp);
}

const std::string* HttpResponse::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return &value;
  return nullptr;
}

std::chrono::milliseconds HttpMillis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  if (d.count() > 0 && ms.count() == 0) return std::chrono::milliseconds(1);
  return ms;
}

std::string HttpStatusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string ReplyDetails(const HttpResponse& resp, const std::string& url) {
  std::string type = resp.contentType.empty() ? "no content type" : "content type \"" + resp.contentType + "\"";
  return " (HTTP status " + std::to_string(resp.status) + ", " + type + ", URL " + WithoutUserInfo(url) + ")";
}

bool HoldsControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace tev
