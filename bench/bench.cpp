// tev-bench: how much the agent costs. (a) event-stream framing throughput,
// (b) message routing (id probe and hand-over to a waiting request), (c) one
// tools/call round trip on loopback against a bare libcurl client, (d) what the
// log adds to a line (escaping, the cap, redaction) and a whole Log call; and the
// whole agent as a child process (agent_bench.h): (e) CPU per event beside a
// bare replay, (t) 1,000 tools, (r) a 1 MB tool result, (n) a burst of notifications;
// and what a team feels (team_bench.h): (w) events answered under a steady arrival
// rate with a 1 s model, per number of workers, (s) start-up against many resources.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_bench.h"
#include "loopback_listener.h"
#include "team_bench.h"
#include "base/json.h"
#include "base/log.h"
#include "mcp/sse_transport.h"
#include "mcp/rpc.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string toolResultMessage(int id, size_t textBytes) {
  std::string text;
  while (text.size() < textBytes) text += "task " + std::to_string(text.size()) + ": \\\"write the report\\\"\\n";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":")" + text +
         R"("}]}})";
}

std::string notificationMessage(int n) {
  return R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"tev://tasks/)" +
         std::to_string(n) + R"(","contents":{"uri":"tev://tasks","text":"{\"id\":\"t)" + std::to_string(n) +
         R"(\",\"status\":\"open\"}"}}})";
}

// A recorded stream: mostly tool results of a few KB, a notification between them.
std::string recordedStream(size_t targetBytes) {
  std::string s = "event: endpoint\ndata: /mcp/message?sessionId=1\n\n";
  int n = 0;
  while (s.size() < targetBytes) {
    s += "event: message\ndata: " + toolResultMessage(n, 1024 + (n % 7) * 512) + "\n\n";
    s += ": keep-alive\n\n";
    s += "event: message\r\ndata: " + notificationMessage(n) + "\r\n\r\n";
    n++;
  }
  return s;
}

void benchParser(std::vector<std::pair<std::string, std::string>>& rows) {
  const std::string stream = recordedStream(8 << 20);
  size_t events = 0, dataBytes = 0;
  tev::SSEParser parser([&](std::string_view, std::string_view data) {
    events++;
    dataBytes += data.size();
  });
  const size_t chunk = 16 * 1024;  // what a socket read hands over
  const int rounds = 40;
  auto start = Clock::now();
  for (int r = 0; r < rounds; r++)
    for (size_t i = 0; i < stream.size(); i += chunk) parser.Feed(std::string_view(stream).substr(i, chunk));
  double t = seconds(Clock::now() - start);
  double mb = double(stream.size()) * rounds / 1e6;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.0f MB/s (%.1f MB x %d, %zu events, %.2f us/event)", mb / t,
                stream.size() / 1e6, rounds, events, t * 1e6 / double(events));
  rows.emplace_back("(a) SSE framing, 16 KiB chunks", buf);
  if (dataBytes == 0) std::puts("no data?");
}

void benchRouting(std::vector<std::pair<std::string, std::string>>& rows) {
  char buf[160];
  // Notifications: the probe alone decides.
  {
    tev::Correlator session({"connection closed", "timeout waiting for response"}, 30s);
    std::vector<std::string> msgs;
    for (int i = 0; i < 1000; i++) msgs.push_back(notificationMessage(i));
    const int rounds = 200;
    size_t n = 0;
    auto start = Clock::now();
    for (int r = 0; r < rounds; r++)
      for (const auto& m : msgs) n += session.Route(m) == tev::Correlator::Routed::kNotification;
    double t = seconds(Clock::now() - start);
    std::snprintf(buf, sizeof buf, "%.0f msg/s (%.2f us/msg, %zu B each)", n / t, t * 1e6 / n, msgs[0].size());
    rows.emplace_back("(b) Route, notification", buf);
  }
  // Responses nobody waits for: the probe plus the table look-up.
  for (size_t textBytes : {size_t(200), size_t(2048), size_t(16384)}) {
    tev::Correlator session({"connection closed", "timeout waiting for response"}, 30s);
    const std::string msg = toolResultMessage(7, textBytes);
    const int rounds = static_cast<int>(40000000 / msg.size()) + 1;
    size_t n = 0;
    auto start = Clock::now();
    for (int r = 0; r < rounds; r++) n += session.Route(msg) == tev::Correlator::Routed::kUnmatched;
    double t = seconds(Clock::now() - start);
    std::snprintf(buf, sizeof buf, "%.0f msg/s (%.2f us/msg, %zu B each, %.0f MB/s)", n / t, t * 1e6 / n, msg.size(),
                  double(msg.size()) * n / t / 1e6);
    rows.emplace_back("(b) Route, response without waiter", buf);
  }
  // Responses handed to waiting requests: Call on worker threads, Route on this one.
  for (int callers : {1, 4}) {
    for (size_t textBytes : {size_t(200), size_t(4096)}) {
      tev::Correlator session({"connection closed", "timeout waiting for response"}, 30s);
      std::mutex mu;
      std::condition_variable cv;
      std::deque<int64_t> sent;
      const int perCaller = 20000;
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      auto start = Clock::now();
      for (int c = 0; c < callers; c++) {
        threads.emplace_back([&] {
          for (int i = 0; i < perCaller; i++) {
            auto r = session.Call("tools/call", std::string(R"({"name":"t"})"), [&](const std::string& body) {
              auto id = tev::ProbeID(body).id;
              {
                std::lock_guard<std::mutex> lock(mu);
                sent.push_back(id);
              }
              cv.notify_one();
              return tev::OK();
            });
            if (!r) failures++;
          }
        });
      }
      std::string msg;
      for (int done = 0; done < callers * perCaller; done++) {
        int64_t id;
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return !sent.empty(); });
          id = sent.front();
          sent.pop_front();
        }
        msg = toolResultMessage(static_cast<int>(id), textBytes);
        if (session.Route(msg) != tev::Correlator::Routed::kDelivered) failures++;
      }
      for (auto& th : threads) th.join();
      double t = seconds(Clock::now() - start);
      int total = callers * perCaller;
      std::snprintf(buf, sizeof buf, "%.0f msg/s (%.2f us/msg, %zu B each%s)", total / t, t * 1e6 / total, msg.size(),
                    failures ? ", FAILURES" : "");
      rows.emplace_back("(b) Call+Route, " + std::to_string(callers) + " caller(s)", buf);
    }
  }
}

// ---- (c) loopback round trip ----

// The platform's shape: GET /mcp is an event stream; a POST is answered 202 and its
// response goes out on the stream of the session named in its query.
class LoopbackPlatform {
 public:
  LoopbackPlatform() {
    svr_.Get("/mcp", [this](const httplib::Request&, httplib::Response& res) {
      auto stream = std::make_shared<std::deque<std::string>>();
      size_t session;
      {
        std::lock_guard<std::mutex> lock(mu_);
        streams_.push_back(stream);
        session = streams_.size();
      }
      push(session, "event: endpoint\ndata: /mcp/message?sessionId=" + std::to_string(session) + "\n\n");
      res.set_chunked_content_provider("text/event-stream", [this, stream](size_t, httplib::DataSink& sink) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !stream->empty(); });
        if (stop_) return false;
        std::string out;
        while (!stream->empty()) {
          out += stream->front();
          stream->pop_front();
        }
        lock.unlock();
        return sink.write(out.data(), out.size());
      });
    });
    svr_.Post("/mcp/message", [this](const httplib::Request& req, httplib::Response& res) {
      auto id = tev::ProbeID(req.body).id;
      size_t session = std::stoul(req.get_param_value("sessionId"));
      push(session, "event: message\ndata: " + toolResultMessage(static_cast<int>(id), resultBytes) + "\n\n");
      res.status = 202;
    });
    // A platform keeps its connections; httplib would close one after 5 requests.
    svr_.set_keep_alive_max_count(1000000);
    listener_.Start(svr_);
  }
  ~LoopbackPlatform() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    listener_.Stop();
  }
  std::string URL() const { return listener_.URL(); }
  void Kick(size_t session) { push(session, ": bye\n\n"); }
  std::atomic<size_t> resultBytes{2048};  // text size of each tool result

 private:
  void push(size_t session, std::string frame) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (session >= 1 && session <= streams_.size()) streams_[session - 1]->push_back(std::move(frame));
    }
    cv_.notify_all();
  }

  httplib::Server svr_;
  bench::LoopbackListener listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<std::deque<std::string>>> streams_;
  bool stop_ = false;
};

struct Stats {
  double mean = 0, median = 0, p90 = 0;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Stats s;
  for (double v : us) s.mean += v;
  s.mean /= double(us.size());
  s.median = us[us.size() / 2];
  s.p90 = us[us.size() * 9 / 10];
  return s;
}

// The least a client must do: one libcurl POST on a kept-alive connection, and a raw
// read of the stream until the reply's blank line shows up.
class BareClient {
 public:
  // kick makes the server write to the stream, so the reader sees stop_.
  BareClient(const std::string& base, std::function<void(size_t session)> kick) : base_(base), kick_(std::move(kick)) {
    stream_ = curl_easy_init();
    post_ = curl_easy_init();
    reader_ = std::thread([this] {
      curl_easy_setopt(stream_, CURLOPT_URL, (base_ + "/mcp").c_str());
      curl_easy_setopt(stream_, CURLOPT_WRITEFUNCTION, &BareClient::onStream);
      curl_easy_setopt(stream_, CURLOPT_WRITEDATA, this);
      curl_easy_perform(stream_);
    });
    waitFrames(1);  // the endpoint event
    std::string endpoint;
    {
      std::lock_guard<std::mutex> lock(mu_);
      endpoint = endpoint_;
    }
    session_ = std::stoul(endpoint.substr(endpoint.find('=') + 1));
    curl_easy_setopt(post_, CURLOPT_URL, (base_ + endpoint).c_str());
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(post_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(post_, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  }
  ~BareClient() {
    stop_ = true;
    kick_(session_);
    reader_.join();
    curl_slist_free_all(headers_);
    curl_easy_cleanup(post_);
    curl_easy_cleanup(stream_);
  }
  bool RoundTrip(const std::string& body) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = frames_;
    }
    curl_easy_setopt(post_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(post_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(post_) != CURLE_OK) return false;
    return waitFrames(before + 1);
  }

 private:
  static size_t onStream(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<BareClient*>(user);
    if (self->stop_) return 0;
    std::string_view chunk(data, size * n);
    size_t found = 0;
    for (size_t pos = 0; (pos = chunk.find("\n\n", pos)) != std::string_view::npos; pos += 2) found++;
    if (found) {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->frames_ == 0) {
        size_t d = chunk.find("data: ");
        self->endpoint_ = std::string(chunk.substr(d + 6, chunk.find('\n', d) - d - 6));
      }
      self->frames_ += found;
      self->cv_.notify_all();
    }
    return size * n;
  }
  bool waitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return frames_ >= n; });
  }

  std::string base_;
  std::function<void(size_t)> kick_;
  CURL* stream_;
  CURL* post_;
  curl_slist* headers_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t frames_ = 0;
  std::string endpoint_;
  size_t session_ = 0;
};

void benchRoundTrip(std::vector<std::pair<std::string, std::string>>& rows) {
  LoopbackPlatform platform;
  auto client = tev::NewSSEClient(platform.URL(), "");
  if (!client->Connect()) {
    rows.emplace_back("(c) round trip", "connect failed");
    return;
  }
  BareClient bare(platform.URL(), [&](size_t session) { platform.Kick(session); });
  int bareID = 1000000;

  // Interleaved, so that a noisy neighbour slows both alike.
  for (size_t resultBytes : {size_t(64), size_t(2048), size_t(16384)}) {
    platform.resultBytes = resultBytes;
    const int n = 3000, warm = 300;
    const tev::json args = {{"query", "{ tasks { id title } }"}};
    std::vector<double> viaClient, viaBare;
    for (int i = 0; i < n + warm; i++) {
      auto start = Clock::now();
      auto r = client->CallTool("graphql_query", args);
      double us = seconds(Clock::now() - start) * 1e6;
      if (!r) {
        rows.emplace_back("(c) round trip", "call failed: " + r.error().message());
        return;
      }
      std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(bareID++) +
                         R"(,"method":"tools/call","params":{"name":"graphql_query","arguments":{"query":"{ tasks { id title } }"}}})";
      start = Clock::now();
      bool ok = bare.RoundTrip(body);
      double bareUs = seconds(Clock::now() - start) * 1e6;
      if (!ok) {
        rows.emplace_back("(c) round trip", "bare round trip failed");
        return;
      }
      if (i >= warm) {
        viaClient.push_back(us);
        viaBare.push_back(bareUs);
      }
    }
    char buf[200];
    const std::string size = " (" + std::to_string(toolResultMessage(1, resultBytes).size()) + " B reply)";
    Stats sc = stats(viaClient), sb = stats(viaBare);
    std::snprintf(buf, sizeof buf, "median %.1f us, mean %.1f us, p90 %.1f us", sc.median, sc.mean, sc.p90);
    rows.emplace_back("(c) tools/call via MCPClient" + size, buf);
    std::snprintf(buf, sizeof buf, "median %.1f us, mean %.1f us, p90 %.1f us", sb.median, sb.mean, sb.p90);
    rows.emplace_back("(c) bare POST + stream read" + size, buf);
    std::snprintf(buf, sizeof buf, "%+.1f us median (%+.0f%%), %+.1f us mean", sc.median - sb.median,
                  100 * (sc.median - sb.median) / sb.median, sc.mean - sb.mean);
    rows.emplace_back("(c) client overhead" + size, buf);
  }
  (void)client->Close();
}

// Lines as the intake and the worker write them, with no secret, with the
// three the agent registers (none occurring), and with one occurring.
void benchLog(std::vector<std::pair<std::string, std::string>>& rows) {
  const std::string event = "Received event from tev://events/taskCreated";
  const std::string result = "Tool result: " + toolResultMessage(3, 150).substr(0, 200);
  const std::string escaped = "Tool result: line one\nline two\nline three " + std::string(150, 'x');
  char buf[160];
  auto measure = [&](const std::string& text) {
    const int rounds = 2000000;
    size_t bytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < rounds; i++) bytes += tev::FormatLogText(text).size();
    double t = seconds(Clock::now() - start);
    return std::make_pair(t * 1e9 / rounds, bytes);
  };
  struct Row {
    const char* name;
    const std::string* text;
  } lines[] = {{"event line", &event}, {"200-byte tool result", &result}, {"line with line feeds", &escaped}};
  for (int secrets = 0; secrets < 2; secrets++) {
    if (secrets) {
      tev::AddLogSecret("pw-0123456789");
      tev::AddLogSecret("sk-proj-0123456789abcdefghijklmnopqrstuvwxyz");
      tev::AddLogSecret("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJl");
    }
    for (const auto& l : lines) {
      auto [ns, bytes] = measure(*l.text);
      std::snprintf(buf, sizeof buf, "%.0f ns/line (%zu B)", ns, l.text->size());
      rows.emplace_back(std::string("(d) FormatLogText, ") + l.name + (secrets ? ", 3 secrets" : ", no secret"), buf);
      if (bytes == 0) std::puts("nothing formatted?");
    }
  }
  const std::string leaking = "login failed: invalid password pw-0123456789 for agent@tev.test";
  auto [ns, bytes] = measure(leaking);
  std::snprintf(buf, sizeof buf, "%.0f ns/line (%zu B)", ns, leaking.size());
  rows.emplace_back("(d) FormatLogText, a secret redacted", buf);

  // The whole call, its write to /dev/null included, beside the formatting.
  int saved = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  const int rounds = 500000;
  auto start = Clock::now();
  for (int i = 0; i < rounds; i++) tev::Log(event);
  double t = seconds(Clock::now() - start);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
  std::snprintf(buf, sizeof buf, "%.0f ns/line (3 secrets, write to /dev/null)", t * 1e9 / rounds);
  rows.emplace_back("(d) Log, event line", buf);
  tev::ClearLogSecrets();
}

// "1,4,8" as numbers; nothing when any item is not a positive number.
template <typename T>
std::vector<T> numberList(const std::string& text) {
  std::vector<T> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = std::min(text.find(',', pos), text.size());
    const std::string item = text.substr(pos, comma - pos);
    char* end = nullptr;
    long long v = std::strtoll(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v <= 0) return {};
    out.push_back(static_cast<T>(v));
    pos = comma + 1;
  }
  return out;
}

// A positive number of seconds or events a second; false when it is not one.
bool positive(const std::string& text, double& out, bool zeroToo = false) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(zeroToo ? v >= 0 : v > 0) || v > 1e6) return false;
  out = v;
  return true;
}

}  // namespace

// Arguments: the sections to run, in one argument or several (default "abcdetrnws"), --agent=PATH (default the
// tev-agent beside this program), --baseline=PATH (an earlier build measured in
// the same run), --callgrind (count instructions under valgrind for the agent
// sections, with a tenth of the events). "tev-bench replay FILE" is the bare replay the agent sections start.
// For (w): --rate=EVENTS_PER_S (5), --arrival=S (4; 30 for the full run), --drain=S (5), --workers=1,4,8;
// for (s): --resources=10,1000,5000.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "replay") return bench::ReplayMain(argv[2]);
  std::string only;  // every section named, in any number of arguments; all when none is
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  bench::AgentBenchOptions agent;
  agent.self = self;
  agent.agent = std::filesystem::path(self).parent_path().string() + "/tev-agent";
  bench::TeamBenchOptions team;
  auto bad = [](const std::string& a) {
    std::fprintf(stderr, "tev-bench: %s: not a positive number (or list of them)\n", a.c_str());
    return 2;
  };
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char* flag) { return a.substr(std::string(flag).size()); };
    if (a.rfind("--rate=", 0) == 0) {
      if (!positive(value("--rate="), team.rate)) return bad(a);
    } else if (a.rfind("--arrival=", 0) == 0) {
      if (!positive(value("--arrival="), team.arrivalSeconds)) return bad(a);
    } else if (a.rfind("--drain=", 0) == 0) {
      if (!positive(value("--drain="), team.drainSeconds, true)) return bad(a);
    } else if (a.rfind("--workers=", 0) == 0) {
      team.workers = numberList<int>(value("--workers="));
      if (team.workers.empty()) return bad(a);
    } else if (a.rfind("--resources=", 0) == 0) {
      team.resources = numberList<size_t>(value("--resources="));
      if (team.resources.empty()) return bad(a);
    } else if (a.rfind("--agent=", 0) == 0) {
      agent.agent = std::filesystem::absolute(a.substr(8)).string();
    } else if (a == "--callgrind") {
      agent.callgrind = true;
    } else if (a.rfind("--baseline=", 0) == 0) {
      agent.baseline = std::filesystem::absolute(a.substr(11)).string();
    } else {
      only += a;
    }
  }
  if (only.empty()) only = "abcdetrnws";
  team.agent = agent.agent;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::pair<std::string, std::string>> rows;
  if (only.find('a') != std::string::npos) benchParser(rows);
  if (only.find('b') != std::string::npos) benchRouting(rows);
  if (only.find('c') != std::string::npos) benchRoundTrip(rows);
  if (only.find('d') != std::string::npos) benchLog(rows);
  bench::BenchAgent(rows, agent, only);
  if (only.find('w') != std::string::npos) bench::BenchLoad(rows, team);
  if (only.find('s') != std::string::npos) bench::BenchStartUp(rows, team);
  size_t w = 0;
  for (const auto& [k, v] : rows) w = std::max(w, k.size());
  for (const auto& [k, v] : rows) std::printf("%-*s  %s\n", static_cast<int>(w), k.c_str(), v.c_str());
  curl_global_cleanup();
  return 0;
}
