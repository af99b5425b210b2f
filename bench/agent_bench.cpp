#include "agent_bench.h"
#include "agent_run.h"
#include "child_process.h"
#include "fake_services.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User-space instructions of every thread of a process, where the kernel lets us count them.
class Instructions {
 public:
  // Opens one counter for each thread that exists now. Threads started later are not counted, so
  // build this once the program has its threads running. A single thread that cannot be opened
  // clears ok_, since the sum would then be too low.
  explicit Instructions(pid_t pid) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      perf_event_attr attr{};
      attr.type = PERF_TYPE_HARDWARE;
      attr.size = sizeof attr;
      attr.config = PERF_COUNT_HW_INSTRUCTIONS;
      // Leaves out kernel and hypervisor work. Many systems let an unprivileged process count only
      // its user-space instructions.
      attr.exclude_kernel = 1;
      attr.exclude_hv = 1;
      int tid = std::stoi(e.path().filename().string());
      // Called by number because the C library has no wrapper. The arguments after the thread id
      // mean on any CPU, in no group and without flags.
      int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
      if (fd < 0) {
        ok_ = false;
        continue;
      }
      fds_.push_back(fd);
    }
    if (fds_.empty()) ok_ = false;
  }
  ~Instructions() {
    for (int fd : fds_) close(fd);
  }
  bool ok() const { return ok_; }
  // The counters run from the moment they were opened, so one reading means little; callers
  // subtract an earlier one. A counter that cannot be read adds nothing.
  uint64_t Read() const {
    uint64_t sum = 0;
    for (int fd : fds_) {
      uint64_t v = 0;
      if (read(fd, &v, sizeof v) == sizeof v) sum += v;
    }
    return sum;
  }

 private:
  std::vector<int> fds_;
  bool ok_ = true;
};

// The numbers count only when ok is set; otherwise error says what went wrong and some fields may
// be half filled. fmtCost and ratio check ok first.
struct Cost {
  bool ok = false;
  std::string error;
  double cpuPerEvent = 0;    // seconds
  double userPerEvent = -1;  // of that in user space; -1 when not measured apart
  double instrPerEvent = 0;  // 0 when not countable
  long peakGrowthKB = 0;     // peak RSS during the events over the RSS before them
  long rssBeforeKB = 0;      // that RSS (see Peak)
  long idleAfterKB = 0;      // RSS once idle after the events (Peak::kFromIdle only)
  long firstPeakKB = 0;      // the peak growth by the end of the first event (Peak::kFromIdle only)
};

// Where the peak RSS growth is counted from. After the warm-up, memory that the
// warm-up's large events left resident hides the growth; from the idle level
// after start-up, before any event, it does not.
enum class Peak { kAfterWarmUp, kFromIdle };

// Runs events one after the other: each is a notification on the stream and ends
// with the model's last reply of it.
// Under callgrind: its instruction count between a zeroing and a dump.
bool gCallgrind = false;
// Where wrap() has callgrind write its files and callgrindTotal() looks for them. Set only when
// gCallgrind is.
std::string gCallgrindDir;

// Runs the tool through the shell and waits for it, so a zeroing or dump has been requested before
// the caller goes on. A failure is printed, and the measurement continues.
void callgrindControl(const char* what, pid_t pid) {
  std::string cmd = std::string("callgrind_control ") + what + " " + std::to_string(pid) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "callgrind_control %s failed\n", what);
}

// The "summary:" or "totals:" of the newest dump of pid.
double callgrindTotal(pid_t pid) {
  // Each dump goes to a file of its own, so the newest by write time is the one just asked for. If
  // none matches, the total stays 0.
  std::string best;
  std::filesystem::file_time_type bestTime;
  std::string prefix = "callgrind.out." + std::to_string(pid);
  for (const auto& e : std::filesystem::directory_iterator(gCallgrindDir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (best.empty() || e.last_write_time() > bestTime) {
      best = e.path().string();
      bestTime = e.last_write_time();
    }
  }
  std::ifstream f(best);
  std::string line;
  double total = 0;
  while (std::getline(f, line)) {
    // The last matching line wins, and stod reads just the first number after the colon, the
    // instruction count.
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) total = std::stod(line.substr(line.find(':') + 1));
  }
  return total;
}

// Leaves the command as it is unless callgrind is on. Valgrind replaces %p by the process id,
// which is also the Child's pid because valgrind runs the program in its own process.
std::vector<std::string> wrap(std::vector<std::string> argv) {
  if (!gCallgrind) return argv;
  std::vector<std::string> w = {"/usr/bin/valgrind", "--tool=callgrind", "--quiet",
                                "--callgrind-out-file=" + gCallgrindDir + "/callgrind.out.%p"};
  w.insert(w.end(), argv.begin(), argv.end());
  return w;
}

// Sends warm + n events and divides the cost of the last n by n, so n must be at least 1.
// repliesPerEvent has to match the model: 2 where it calls a tool. At the first event that times
// out it returns with ok unset.
Cost runEvents(Platform& platform, Model& model, const Child& child, size_t session, int warm, int n,
               size_t repliesPerEvent, Peak peak = Peak::kAfterWarmUp) {
  Cost c;
  // Callgrind slows the program many times over, so fewer events run: 60 become 6.
  if (gCallgrind) {
    warm = std::min(warm, 5);
    n = std::max(1, n / 10);
  }
  std::optional<Instructions> instr;
  double cpu0 = 0, user0 = 0;
  uint64_t i0 = 0;
  long rss0 = 0;
  if (peak == Peak::kFromIdle) {
    // Gives the memory of start-up time to settle, so that the level taken next is really the idle
    // one.
    std::this_thread::sleep_for(300ms);
    rss0 = child.StatusKB("VmRSS");
    child.ResetPeak();
  }
  for (int i = 0; i < warm + n; i++) {
    // At i == 1 exactly one event has finished, so the peak so far belongs to it alone.
    if (peak == Peak::kFromIdle && i == 1) c.firstPeakKB = child.StatusKB("VmHWM") - rss0;
    if (i == warm) {
      // Lets the last warm-up event finish in the agent; what it has left to do would otherwise be
      // charged to the measured ones.
      std::this_thread::sleep_for(20ms);
      instr.emplace(child.pid());
      if (peak == Peak::kAfterWarmUp) {
        rss0 = child.StatusKB("VmRSS");
        child.ResetPeak();
      }
      // The pair is user, then system time, so cpu0 holds system time alone until the next line
      // adds the user part.
      std::tie(user0, cpu0) = child.UserSystemSeconds();
      cpu0 += user0;
      i0 = instr->Read();
      if (gCallgrind) callgrindControl("-z", child.pid());
    }
    // Read before the push: a quick agent could otherwise raise the count first, and the wait
    // would ask for replies that do not come.
    size_t want = model.Count() + repliesPerEvent;
    platform.Push(session, frame(notification(i)));
    if (!model.WaitCount(want, 20s)) {
      c.error = "event " + std::to_string(i) + " did not finish";
      return c;
    }
  }
  std::this_thread::sleep_for(20ms);
  auto [user, system] = child.UserSystemSeconds();
  c.cpuPerEvent = (user + system - cpu0) / n;
  c.userPerEvent = (user - user0) / n;
  if (instr->ok()) c.instrPerEvent = double(instr->Read() - i0) / n;
  if (gCallgrind) {
    callgrindControl("-d", child.pid());
    // Replaces any perf figure, which under callgrind would count valgrind's own instructions too.
    c.instrPerEvent = callgrindTotal(child.pid()) / n;
  }
  // The peak since ResetPeak less the resident size at that time: 26,000 kB over 20,000 kB gives
  // 6,000.
  c.peakGrowthKB = child.StatusKB("VmHWM") - rss0;
  c.rssBeforeKB = rss0;
  if (peak == Peak::kFromIdle) {
    // The worker gives memory back once idle after its last event.
    std::this_thread::sleep_for(300ms);
    c.idleAfterKB = child.StatusKB("VmRSS");
  }
  c.ok = true;
  return c;
}


Agent startAgent(const std::string& program, Platform& platform, Model& model, const std::string& dir,
                 const std::map<std::string, std::string>& extra = {}) {
  return StartAgent(wrap({program}), platform, model, dir, extra, gCallgrind ? 120s : 20s);
}

// The length comes first, so a value may hold any bytes, line breaks included: abc is written as
// 3, a line break, then abc. ReplayMain's field() reads this form.
void writeField(std::ofstream& f, const std::string& v) { f << v.size() << '\n' << v; }

// Under callgrind only instructions are shown, as the CPU time would be mostly valgrind's.
// Otherwise the most detailed form that was measured is used: 0 instructions or a user time of -1
// means not measured. A cost of 0.0012 s prints as 1.200 ms.
std::string fmtCost(const Cost& c) {
  if (!c.ok) return "failed: " + c.error;
  char buf[160];
  if (gCallgrind)
    std::snprintf(buf, sizeof buf, "%.3f M user-space instructions per event", c.instrPerEvent / 1e6);
  else if (c.instrPerEvent > 0)
    std::snprintf(buf, sizeof buf, "%.3f ms CPU, %.3f M user instructions per event", c.cpuPerEvent * 1e3,
                  c.instrPerEvent / 1e6);
  else if (c.userPerEvent >= 0)
    std::snprintf(buf, sizeof buf, "%.3f ms CPU per event (%.3f user, %.3f system)", c.cpuPerEvent * 1e3,
                  c.userPerEvent * 1e3, (c.cpuPerEvent - c.userPerEvent) * 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.3f ms CPU per event", c.cpuPerEvent * 1e3);
  return buf;
}

// How many times as much a costs as b: 3 ms against 2 ms gives 1.50x. A failed side, or a zero
// cost to divide by, gives n/a.
std::string ratio(const Cost& a, const Cost& b) {
  if (!a.ok || !b.ok || (gCallgrind ? b.instrPerEvent : b.cpuPerEvent) <= 0) return "n/a";
  char buf[160];
  if (gCallgrind)
    std::snprintf(buf, sizeof buf, "%.2fx user-space instructions", a.instrPerEvent / b.instrPerEvent);
  else if (a.instrPerEvent > 0 && b.instrPerEvent > 0)
    std::snprintf(buf, sizeof buf, "%.2fx CPU time, %.2fx user instructions", a.cpuPerEvent / b.cpuPerEvent,
                  a.instrPerEvent / b.instrPerEvent);
  else
    std::snprintf(buf, sizeof buf, "%.2fx CPU time", a.cpuPerEvent / b.cpuPerEvent);
  return buf;
}

struct Program {
  std::string label;
  std::string path;
};

// The agent must stay first and the baseline second: output() and perEvent() compare the first two
// entries, and the replay takes its requests from the first.
std::vector<Program> programs(const AgentBenchOptions& o) {
  std::vector<Program> p{{"agent", o.agent}};
  if (!o.baseline.empty()) p.push_back({"baseline", o.baseline});
  return p;
}

// One program under measurement, with a platform and a model of its own.
struct Runner {
  std::unique_ptr<TempDir> dir;  // first, so that it goes once the child has
  std::string label;
  std::unique_ptr<Platform> platform;
  std::unique_ptr<Model> model;
  // Declared after the platform and the model, so it is destroyed before them and the program ends
  // while its servers are still up.
  std::unique_ptr<Child> child;
  size_t session = 0;
  int next = 0;  // events sent so far
  double user = 0, system = 0;
  std::string error;
};

// Sends count events one after the other; each ends with the model's second reply.
bool pushEvents(Runner& r, int count) {
  // Event numbers run on across calls, so warm-up and rounds share no ids: after 100 warm-up
  // events, a round of 200 sends 100 to 299. On a timeout error is set, and later rounds skip this
  // runner.
  for (int i = 0; i < count; i++) {
    size_t want = r.model->Count() + 2;
    r.platform->Push(r.session, frame(notification(r.next++)));
    if (!r.model->WaitCount(want, gCallgrind ? 120s : 20s)) {
      r.error = "event " + std::to_string(r.next - 1) + " did not finish";
      return false;
    }
  }
  return true;
}

// First the costs, then each program against the replay, then agent against baseline. The replay's
// rows are missing if it was not run.
void output(Rows& rows, const std::string& title, const std::vector<std::pair<std::string, Cost>>& costs) {
  const Cost* bare = nullptr;
  for (const auto& [label, c] : costs)
    if (label == "bare libcurl replay") bare = &c;
  for (const auto& [label, c] : costs) rows.emplace_back(title + ": " + label, fmtCost(c));
  for (const auto& [label, c] : costs) {
    if (bare && (label == "agent" || label == "baseline"))
      rows.emplace_back(title + ": " + label + " / bare", ratio(c, *bare));
  }
  // The label is checked too, because without a baseline the second entry is the replay.
  if (costs.size() >= 2 && costs[1].first == "baseline")
    rows.emplace_back(title + ": agent / baseline", ratio(costs[0].second, costs[1].second));
}

// Per event: the agent (and the baseline) beside the bare replay of the agent's
// own requests. The programs take turns, a tenth of the events at a time, so
// that a change in the machine's load falls on all of them alike.
void perEventAgainstReplay(Rows& rows, const AgentBenchOptions& o, size_t tools, int warm, int n,
                           const std::string& title) {
  constexpr size_t kResultBytes = 165;
  const int rounds = gCallgrind ? 1 : 10;
  if (gCallgrind) {
    warm = std::min(warm, 5);
    n = std::max(1, n / 10);
  }
  std::vector<Runner> runners;
  auto prepare = [&](Runner& r) {
    r.platform = std::make_unique<Platform>(tools, kResultBytes);
    r.model = std::make_unique<Model>(true);
  };
  for (const auto& prog : programs(o)) {
    Runner& r = runners.emplace_back();
    r.label = prog.label;
    prepare(r);
    r.dir = std::make_unique<TempDir>();
    Agent a = startAgent(prog.path, *r.platform, *r.model, r.dir->path());
    r.child = std::move(a.child);
    r.session = a.session;
    r.error = a.error;
    if (r.error.empty()) pushEvents(r, warm);
  }
  // The replay sends what the agent sent, so it starts once the agent has.
  auto [chat1, chat2] = runners[0].model->Bodies();
  std::string call = runners[0].platform->LastCall();
  if (!chat1.empty()) {
    Runner& r = runners.emplace_back();
    r.label = "bare libcurl replay";
    prepare(r);
    r.dir = std::make_unique<TempDir>();
    const std::string& dir = r.dir->path();
    std::string file = dir + "/replay";
    {
      std::ofstream f(file, std::ios::binary);
      writeField(f, r.platform->URL());
      writeField(f, r.model->URL() + "/v1/chat/completions");
      writeField(f, chat1);
      writeField(f, call);
      writeField(f, chat2);
    }
    size_t before = r.platform->Streams();
    r.child = std::make_unique<Child>(wrap({o.self, "replay", file}), std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}},
                                      dir + "/replay.log");
    auto end = Clock::now() + (gCallgrind ? 60s : 10s);
    while (r.platform->Streams() == before && Clock::now() < end) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    if (r.platform->Streams() == before) {
      r.error = "the replay did not connect";
    } else {
      r.session = before + 1;
      pushEvents(r, warm);
    }
  }
  if (gCallgrind)
    for (Runner& r : runners)
      if (r.error.empty()) callgrindControl("-z", r.child->pid());
  for (int round = 0; round < rounds; round++) {
    for (Runner& r : runners) {
      if (!r.error.empty()) continue;
      std::this_thread::sleep_for(20ms);
      auto [user0, system0] = r.child->UserSystemSeconds();
      pushEvents(r, n / rounds);
      // What an event leaves to do after the model's last reply is its cost too.
      std::this_thread::sleep_for(20ms);
      auto [user1, system1] = r.child->UserSystemSeconds();
      r.user += user1 - user0;
      r.system += system1 - system0;
    }
  }
  std::vector<std::pair<std::string, Cost>> costs;
  for (Runner& r : runners) {
    Cost c;
    if (!r.error.empty()) {
      c.error = r.error;
    } else {
      c.ok = true;
      const int measured = n / rounds * rounds;
      c.cpuPerEvent = (r.user + r.system) / measured;
      c.userPerEvent = r.user / measured;
      if (gCallgrind) {
        callgrindControl("-d", r.child->pid());
        c.instrPerEvent = callgrindTotal(r.child->pid()) / measured;
      }
    }
    costs.emplace_back(r.label, c);
  }
  output(rows, title, costs);
}

// Per event with a large tool result: the agent (and the baseline), with peak memory.
void perEvent(Rows& rows, const AgentBenchOptions& o, size_t tools, size_t resultBytes, int warm, int n,
              const std::string& title) {
  std::vector<std::pair<std::string, Cost>> costs;
  for (const auto& prog : programs(o)) {
    Platform platform(tools, resultBytes);
    Model model(true);
    TempDir dir;
    Agent a = startAgent(prog.path, platform, model, dir.path());
    Cost c;
    if (!a.error.empty()) {
      c.error = a.error;
    } else {
      c = runEvents(platform, model, *a.child, a.session, warm, n, 2, Peak::kFromIdle);
    }
    costs.emplace_back(prog.label, c);
  }
  for (auto& [label, c] : costs) {
    std::string v = fmtCost(c);
    // Under valgrind the resident size is valgrind's as much as the agent's.
    if (c.ok && !gCallgrind) {
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    ", peak RSS +%.1f MB (%.1fx the result; +%.1f MB, %.1fx, by the end of the first event) over "
                    "%.1f MB idle before the first event; %.1f MB idle after the events",
                    c.peakGrowthKB / 1024.0, c.peakGrowthKB * 1024.0 / double(resultBytes), c.firstPeakKB / 1024.0,
                    c.firstPeakKB * 1024.0 / double(resultBytes), c.rssBeforeKB / 1024.0, c.idleAfterKB / 1024.0);
      v += buf;
    }
    rows.emplace_back(title + ": " + label, v);
  }
  if (costs.size() >= 2 && costs[1].first == "baseline")
    rows.emplace_back(title + ": agent / baseline", ratio(costs[0].second, costs[1].second));
}

// A burst of notifications written at once: how many reach the intake, how fast,
// what it costs in memory, and whether the memory goes back.
void burst(Rows& rows, const AgentBenchOptions& o, int count) {
  for (const auto& prog : programs(o)) {
    Platform platform(3, 200);
    Model model(false);
    TempDir dir;
    Agent a = startAgent(prog.path, platform, model, dir.path());
    const std::string title = "(n) burst of " + std::to_string(count) + ": " + prog.label;
    if (!a.error.empty()) {
      rows.emplace_back(title, a.error);
      continue;
    }
    std::this_thread::sleep_for(300ms);
    long idleBefore = a.child->StatusKB("VmRSS");
    a.child->ResetPeak();
    std::string all;
    for (int i = 0; i < count; i++) all += frame(notification(i));
    std::ifstream log(a.log);
    std::string pending;
    long received = 0, dropped = 0;
    double cpu0 = a.child->CPUSeconds();
    auto start = Clock::now();
    auto last = start;
    platform.Push(a.session, std::move(all));
    char chunk[1 << 16];
    auto quietSince = Clock::now();
    while (received + dropped < count && Clock::now() - quietSince < 2s) {
      log.clear();
      log.read(chunk, sizeof chunk);
      std::streamsize got = log.gcount();
      if (got <= 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      quietSince = Clock::now();
      pending.append(chunk, static_cast<size_t>(got));
      size_t pos = 0;
      for (size_t nl; (nl = pending.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string_view line(pending.data() + pos, nl - pos);
        if (line.find("Received event from") != std::string_view::npos) {
          received++;
          last = Clock::now();
        }
        size_t d = line.find("Warning: dropped ");
        if (d != std::string_view::npos) {
          dropped += std::atol(std::string(line.substr(d + 17)).c_str());
          last = Clock::now();
        }
      }
      pending.erase(0, pos);
    }
    double wall = seconds(last - start);
    double cpu = a.child->CPUSeconds() - cpu0;
    long peak = a.child->StatusKB("VmHWM");
    // Let the worker finish the events that were queued, then see what memory stays.
    size_t replies = model.Count();
    for (;;) {
      std::this_thread::sleep_for(500ms);
      size_t now = model.Count();
      if (now == replies) break;
      replies = now;
    }
    std::this_thread::sleep_for(500ms);
    long idleAfter = a.child->StatusKB("VmRSS");
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "%ld received, %ld counted as dropped, %ld lost silently; %.0f notifications/s (%.2f s wall, "
                  "%.2f s CPU); peak RSS %.1f MB; idle RSS %.1f MB before, %.1f MB after",
                  received, dropped, count - received - dropped, received / (wall > 0 ? wall : 1e-9), wall, cpu,
                  peak / 1024.0, idleBefore / 1024.0, idleAfter / 1024.0);
    rows.emplace_back(title, buf);
  }
}

// ---- The bare replay ----

struct ReplayStream {
  // Guards what the reader thread shares with the waiting one: frames, ended and endpoint.
  // lastByte and head are used by the curl callback alone.
  std::mutex mu;
  std::condition_variable cv;
  size_t frames = 0;
  bool ended = false;
  std::string endpoint;
  char lastByte = 0;
  std::string head;  // the start of the stream, until the endpoint is known
};

// Counts finished events by their blank lines and picks the endpoint out of the first one. It runs
// on the reader thread, with chunks cut at any point. Returning less than the full size would make
// curl abort the transfer.
size_t onReplayStream(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<ReplayStream*>(user);
  std::string_view chunk(data, size * n);
  size_t found = 0;
  // Catches a blank line split between two chunks: one ending in a line break and the next
  // starting with one make one event.
  if (s->lastByte == '\n' && !chunk.empty() && chunk[0] == '\n') found++;
  for (size_t pos = 0; (pos = chunk.find("\n\n", pos)) != std::string_view::npos; pos += 2) found++;
  s->lastByte = chunk.empty() ? s->lastByte : chunk.back();
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->endpoint.empty()) {
    s->head.append(chunk);
    size_t d = s->head.find("data: ");
    // The endpoint is taken only once its line is complete. 6 is the length of the "data: "
    // prefix, so the path alone is left.
    size_t e = d == std::string::npos ? d : s->head.find('\n', d);
    if (e != std::string::npos) s->endpoint = s->head.substr(d + 6, e - d - 6);
  }
  // Raised after the endpoint is set and under the same lock, so whoever sees the first frame also
  // finds the endpoint.
  s->frames += found;
  if (found) s->cv.notify_all();
  return size * n;
}

// Keeps the reply in the given string, which send() empties before the next request.
size_t discard(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

// Plays the agent's part with no logic of its own: for each notification it posts the first chat
// request, the tool call and then the second chat request, without parsing the replies.
int ReplayMain(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  auto field = [&] {
    size_t n = 0;
    // Stops at the line break after the length, which get() then removes, so the read starts at
    // the value's first byte.
    f >> n;
    f.get();
    std::string v(n, '\0');
    f.read(v.data(), static_cast<std::streamsize>(n));
    return v;
  };
  // The variables of one declaration are initialized from left to right, so the fields are read in
  // the order they were written.
  std::string platform = field(), chatURL = field(), chat1 = field(), call = field(), chat2 = field();
  // Done before the reader thread starts, as global initialization is not safe beside other
  // threads in every libcurl build.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  ReplayStream rs;
  CURL* stream = curl_easy_init();
  curl_slist* streamHeaders = curl_slist_append(nullptr, "Accept: text/event-stream");
  streamHeaders = curl_slist_append(streamHeaders, "Authorization: Bearer bench-token");
  std::string streamURL = platform + "/mcp";
  curl_easy_setopt(stream, CURLOPT_URL, streamURL.c_str());
  curl_easy_setopt(stream, CURLOPT_HTTPHEADER, streamHeaders);
  curl_easy_setopt(stream, CURLOPT_WRITEFUNCTION, onReplayStream);
  curl_easy_setopt(stream, CURLOPT_WRITEDATA, &rs);
  // The transfer blocks for as long as the stream is open, so it needs its own thread. Setting
  // ended afterwards releases a waiter that would otherwise wait forever.
  std::thread reader([&] {
    curl_easy_perform(stream);
    std::lock_guard<std::mutex> lock(rs.mu);
    rs.ended = true;
    rs.cv.notify_all();
  });
  auto waitFrames = [&](size_t n) {
    std::unique_lock<std::mutex> lock(rs.mu);
    rs.cv.wait(lock, [&] { return rs.ended || rs.frames >= n; });
    return !rs.ended;
  };
  if (!waitFrames(1)) return 1;
  std::string endpoint;
  {
    std::lock_guard<std::mutex> lock(rs.mu);
    endpoint = rs.endpoint;
  }

  // One handle for each server address, used again for every event, so that curl can keep the
  // connection open between requests.
  CURL* model = curl_easy_init();
  curl_slist* modelHeaders = curl_slist_append(nullptr, "Content-Type: application/json");
  modelHeaders = curl_slist_append(modelHeaders, "Authorization: Bearer sk-bench");
  // An empty Expect header stops curl from asking for a 100-continue before larger bodies, which
  // would add a wait to the request.
  modelHeaders = curl_slist_append(modelHeaders, "Expect:");
  curl_easy_setopt(model, CURLOPT_URL, chatURL.c_str());
  curl_easy_setopt(model, CURLOPT_HTTPHEADER, modelHeaders);
  std::string modelReply;
  curl_easy_setopt(model, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(model, CURLOPT_WRITEDATA, &modelReply);

  CURL* post = curl_easy_init();
  curl_slist* postHeaders = curl_slist_append(nullptr, "Content-Type: application/json");
  postHeaders = curl_slist_append(postHeaders, "Authorization: Bearer bench-token");
  postHeaders = curl_slist_append(postHeaders, "Expect:");
  std::string postURL = platform + endpoint;
  curl_easy_setopt(post, CURLOPT_URL, postURL.c_str());
  curl_easy_setopt(post, CURLOPT_HTTPHEADER, postHeaders);
  std::string postReply;
  curl_easy_setopt(post, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(post, CURLOPT_WRITEDATA, &postReply);

  auto send = [](CURL* h, const std::string& body, std::string& reply) {
    reply.clear();
    // Curl keeps this pointer and does not copy the body, so the body must live until the transfer
    // is over. The size is given apart, so curl need not look for an end.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return curl_easy_perform(h) == CURLE_OK;
  };
  // Frame 1 is the endpoint, and each event adds two: event 1 brings frames 2 and 3, event 2
  // brings 4 and 5. This holds because pushEvents sends the next notification only after the
  // model's second request.
  for (size_t k = 1;; k++) {
    if (!waitFrames(2 * k)) break;  // the notification
    if (!send(model, chat1, modelReply) || !send(post, call, postReply)) break;
    if (!waitFrames(2 * k + 1)) break;  // the tool's response
    if (!send(model, chat2, modelReply)) break;
  }
  return 0;
}

void BenchAgent(Rows& rows, const AgentBenchOptions& o, const std::string& sections) {
  auto cwd = std::filesystem::current_path();
  gCallgrind = o.callgrind;
  std::optional<TempDir> callgrindDir;
  if (gCallgrind) {
    callgrindDir.emplace();
    gCallgrindDir = callgrindDir->path();
  }
  if (sections.find('e') != std::string::npos) perEventAgainstReplay(rows, o, 3, 100, 2000, "(e) one event, 3 tools");
  if (sections.find('t') != std::string::npos)
    perEventAgainstReplay(rows, o, 1000, 20, 300, "(t) one event, 1,000 tools");
  if (sections.find('r') != std::string::npos)
    perEvent(rows, o, 3, 1 << 20, 5, 60, "(r) one event, 1 MB tool result");
  if (sections.find('n') != std::string::npos) burst(rows, o, 100000);
  std::filesystem::current_path(cwd);
}

}  // namespace bench
