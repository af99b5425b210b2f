// A fake MCP server for the stdio client's tests: newline-delimited JSON-RPC on
// stdin/stdout, every received method noted on stderr ("received <method>"),
// misbehaviour chosen by flags:
//   --tools a,b.c            tools/list answers these tools (default: echo)
//   --tools-file PATH        tools/list answers the JSON array of tools in PATH, as written
//   --resources a,b          resources/list answers resources with these URIs (default: none)
//   --page-size N            tools/list and resources/list answer N items a page, the cursor
//                            of the next page being "page-<its first index>"
//   --cursor-loop            every page of a list names the same next cursor, "again"
//   --endless-pages          every page of a list names a fresh next cursor
//   --before-answer LINE     write LINE (and a line feed) before every answer; repeatable
//   --long-line N            before the first answer, a non-JSON line of N bytes, line feed included
//   --long-stderr-line N     the same on stderr, followed by "after long line"
//   --pad-first N            pad the first answer to N bytes, line feed included
//   --pad-lists N,M          pad the first tools/list answer to N bytes, the second to M, ...
//   --id-as-float            answer id N as N.0
//   --id-as-string           answer id N as "N"
//   --no-result              answers carry neither result nor error
//   --never-answer           read everything, answer nothing
//   --require-initialized    refuse requests other than initialize before notifications/initialized
//   --reverse N              hold tools/call answers until N are due, then send them in reverse order
//   --flood-stderr N         write N lines "flood <i>" to stderr before reading anything
//   --grandchild             fork a process that keeps stdout and stderr open for 30 s;
//                            note "grandchild <pid>" on stderr
//   --ignore-stdin-eof       keep running after the end of input
//   --never-read             never read stdin (a writer to us fills the pipe)
//   --pause-reading MS       read nothing for MS milliseconds, then note "reading now"
//   --exit-at-once           exit before reading anything
//   --exit-status N          the status --exit-at-once exits with (default 0)
//   --say LINE               write LINE to stderr first thing
//   --ask-first              before the first tools/call answer, send the requests of
//                            ServerRequestsBefore (the last under the call's id)
//   --change-tools-after MS  MS milliseconds after notifications/initialized, tools/list
//                            answers the tools of --changed-tools, and --list-changed N
//                            (default 1) notifications/tools/list_changed go out at once
//   --changed-tools a,b      the tools after the change (default: none)
//   --list-changed N         how many notifications the change sends
//   --fail-lists-after-change  after the change, tools/list answers an error
//   --slow-tool MS           the tool "slow" answers "done" after MS milliseconds, reading
//                            nothing meanwhile
//   --progress-every MS      while "slow" runs, a notifications/progress with the call's
//                            progressToken every MS milliseconds
// A notifications/cancelled is noted as "cancelled <requestId> <reason>".
// tools/call by name: argv, env {"name"}, fds, cwd, pid, pgid, signals, received, grandchild,
// fail (isError), rpc-error, bad-result, bad-response, parent-environ (what it gets of
// the parent's /proc/<pid>/environ), stderr (writes arguments "text" as a line to
// stderr), exit {"status"} (exits without answering), crash (SIGKILL to itself),
// close-stdout (answers nothing more, runs on), deep (a result nested a million levels),
// bad-utf8 (a text with an invalid byte and a lone surrogate), contents (one block of
// every kind and structuredContent; arguments {"structured":true} for no text block
// but structuredContent); any other name echoes its
// arguments as JSON ("<no arguments>" when the request has none).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/server_requests.h"
#include "base/json.h"
#include "net/lines.h"

extern char** environ;

using tev::json;

namespace {

struct Flags {
  std::vector<std::string> tools{"echo"};
  std::string toolsFile;
  std::vector<std::string> resources;
  size_t pageSize = 0;
  bool cursorLoop = false, endlessPages = false;
  std::vector<std::string> beforeAnswer;
  size_t longLine = 0, longStderrLine = 0, padFirst = 0, reverse = 0, flood = 0;
  std::vector<size_t> padLists;
  int exitStatus = 0;
  size_t pauseReading = 0;
  std::vector<std::string> say;
  bool idAsFloat = false, idAsString = false, noResult = false, neverAnswer = false;
  bool requireInitialized = false, grandchild = false, ignoreEOF = false, exitAtOnce = false, neverRead = false;
  bool askFirst = false;
  // List changes
  long changeToolsAfter = -1;  // ms; -1: never
  std::vector<std::string> changedTools;
  size_t listChanged = 1;
  bool failListsAfterChange = false;
  size_t slowTool = 0, progressEvery = 0;
};

Flags flags;

size_t number(const char* s) { return static_cast<size_t>(std::strtoull(s, nullptr, 10)); }
std::vector<std::string> argvCopy;
size_t padNext = 0;        // the size of the next answer, for --pad-lists
size_t listsAnswered = 0;  // tools/list answers so far
std::vector<std::string> received;
bool initialized = false;
bool firstAnswer = true;
pid_t grandchildPid = -1;
std::vector<std::string> held;  // --reverse
// --change-tools-after: when the change is due, once notifications/initialized came.
std::optional<std::chrono::steady_clock::time_point> changeDue;
bool changed = false;

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(3);
    }
    off += static_cast<size_t>(n);
  }
}

void note(const std::string& line) { writeAll(2, line + "\n"); }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string idText(const json& id) {
  if (id.is_number_integer() || id.is_number_unsigned()) {
    if (flags.idAsFloat) return std::to_string(id.get<int64_t>()) + ".0";
    if (flags.idAsString) return "\"" + std::to_string(id.get<int64_t>()) + "\"";
  }
  return tev::WriteJSON(id);
}

// {...} becomes {...,"pad":"xxx"} with the whole line size bytes long, line feed included.
void padTo(std::string& line, size_t size) {
  const std::string pad = ",\"pad\":\"\"";
  if (size == 0 || line.size() + 1 + pad.size() > size) return;
  size_t fill = size - 1 - line.size() - pad.size();
  line.insert(line.size() - 1, ",\"pad\":\"" + std::string(fill, 'p') + "\"");
}

void send(std::string line) {
  for (const auto& b : flags.beforeAnswer) writeAll(1, b + "\n");
  if (firstAnswer) {
    if (flags.longLine > 0) writeAll(1, std::string(flags.longLine - 1, 'x') + "\n");
    padTo(line, flags.padFirst);
    firstAnswer = false;
  }
  padTo(line, std::exchange(padNext, 0));
  writeAll(1, line + "\n");
}

void answer(const json& id, const std::string& member, const std::string& value) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + idText(id);
  if (!flags.noResult) line += ",\"" + member + "\":" + value;
  line += "}";
  send(std::move(line));
}

void result(const json& id, const json& value) { answer(id, "result", tev::WriteJSON(value)); }

void error(const json& id, int code, const std::string& message) {
  answer(id, "error", tev::WriteJSON(json{{"code", code}, {"message", message}}));
}

json textResult(const std::string& text, bool isError = false) {
  json r = {{"content", json::array({json{{"type", "text"}, {"text", text}}})}};
  if (isError) r["isError"] = true;
  return r;
}

std::string openFds() {
  json fds = json::array();
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "opendir failed";
  int own = ::dirfd(d);
  std::vector<int> list;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) list.push_back(fd);
  }
  ::closedir(d);
  std::sort(list.begin(), list.end());
  for (int fd : list) fds.push_back(fd);
  return tev::WriteJSON(fds);
}

std::string envValues(const std::string& name) {
  json values = json::array();
  std::string prefix = name + "=";
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) values.push_back(*e + prefix.size());
  return tev::WriteJSON(values);
}

// What the child inherited of the signal setup: "SIGPIPE default, none of INT TERM PIPE blocked".
std::string signalState() {
  struct sigaction sa;
  ::sigaction(SIGPIPE, nullptr, &sa);
  std::string out = std::string("SIGPIPE ") + (sa.sa_handler == SIG_IGN ? "ignored" : "default");
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string names;
  for (auto [sig, name] : {std::pair{SIGINT, "INT"}, std::pair{SIGTERM, "TERM"}, std::pair{SIGPIPE, "PIPE"}})
    if (sigismember(&blocked, sig)) names += std::string(" ") + name;
  return out + ", blocked:" + (names.empty() ? " none" : names);
}

std::string parentEnviron() {
  std::string path = "/proc/" + std::to_string(::getppid()) + "/environ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open: " + std::string(std::strerror(errno));
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  std::string out = n < 0 ? "read: " + std::string(std::strerror(errno)) : "read " + std::to_string(text.size()) + " bytes";
  ::close(fd);
  for (char& c : text)
    if (c == '\0') c = ' ';
  return out + (text.empty() ? "" : ": " + text);
}

// The tool "slow": progress (when asked for) until its time is up, then the answer.
void slowTool(const json& id, const json& params) {
  json token;
  auto meta = params.find("_meta");
  if (meta != params.end() && meta->is_object()) token = meta->value("progressToken", json());
  size_t left = flags.slowTool;
  for (int step = 1; left > 0; step++) {
    size_t wait = flags.progressEvery > 0 ? std::min(left, flags.progressEvery) : left;
    ::usleep(static_cast<useconds_t>(wait * 1000));
    left -= wait;
    if (flags.progressEvery > 0 && left > 0 && !token.is_null())
      writeAll(1, tev::WriteJSON(json{{"jsonrpc", "2.0"},
                                      {"method", "notifications/progress"},
                                      {"params", {{"progressToken", token}, {"progress", step}}}}) +
                      "\n");
  }
  result(id, textResult("done"));
}

void callTool(const json& id, const json& params) {
  std::string name = params.value("name", "");
  auto args = params.find("arguments");
  if (name == "slow") return slowTool(id, params);
  if (name == "argv") return result(id, textResult(tev::WriteJSON(argvCopy)));
  if (name == "env") {
    std::string var = args != params.end() ? args->value("name", "") : "";
    return result(id, textResult(envValues(var)));
  }
  if (name == "fds") return result(id, textResult(openFds()));
  if (name == "cwd") {
    char buf[4096];
    return result(id, textResult(::getcwd(buf, sizeof buf) ? buf : "getcwd failed"));
  }
  if (name == "pid") return result(id, textResult(std::to_string(::getpid())));
  if (name == "pgid") return result(id, textResult(std::to_string(::getpgrp())));
  if (name == "signals") return result(id, textResult(signalState()));
  if (name == "received") return result(id, textResult(tev::WriteJSON(received)));
  if (name == "grandchild") return result(id, textResult(std::to_string(grandchildPid)));
  if (name == "parent-environ") return result(id, textResult(parentEnviron()));
  if (name == "stderr") {
    note(args != params.end() ? args->value("text", "") : "");
    return result(id, textResult("written"));
  }
  if (name == "fail") return result(id, textResult("it failed", true));
  if (name == "rpc-error") return error(id, -32000, "tool exploded");
  if (name == "bad-result") return result(id, json{{"content", "not a list"}});
  if (name == "bad-response") return send("{\"jsonrpc\":\"2.0\",\"id\":" + idText(id) + ",\"error\":\"oops\"}");
  if (name == "deep")
    return send("{\"jsonrpc\":\"2.0\",\"id\":" + idText(id) + ",\"result\":" + std::string(1000000, '[') + "}");
  if (name == "bad-utf8")
    return send("{\"jsonrpc\":\"2.0\",\"id\":" + idText(id) +
                ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xFFz \\ud800\"}]}}");
  if (name == "contents") {
    json image = {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}};
    json structured = {{"ok", true}, {"count", 2}};
    if (args != params.end() && args->value("structured", false))
      return result(id, json{{"content", {image}}, {"structuredContent", structured}});
    json blocks = {
        {{"type", "text"}, {"text", "first"}},
        image,
        {{"type", "audio"}, {"data", "UklGRg==\n"}, {"mimeType", "audio/wav"}},
        {{"type", "resource"},
         {"resource", {{"uri", "file:///notes.txt"}, {"mimeType", "text/plain"}, {"text", "notes"}}}},
        {{"type", "resource"},
         {"resource", {{"uri", "file:///logo.bin"}, {"mimeType", "application/octet-stream"}, {"blob", "AAECAwQ="}}}},
        {{"type", "resource_link"}, {"uri", "file:///report.pdf"}, {"name", "report"}, {"mimeType", "application/pdf"}},
        {{"type", "hologram"}, {"text", "not for this client"}},
    };
    return result(id, json{{"content", blocks}, {"structuredContent", structured}});
  }
  if (name == "exit") std::exit(args != params.end() ? args->value("status", 0) : 0);
  if (name == "crash") ::raise(SIGKILL);
  if (name == "close-stdout") {
    ::close(1);
    return;
  }
  std::string text = args != params.end() ? tev::WriteJSON(*args) : "<no arguments>";
  json r = textResult(text);
  if (flags.reverse == 0) return result(id, r);
  // Held answers go out newest first once enough are due.
  held.push_back("{\"jsonrpc\":\"2.0\",\"id\":" + idText(id) + ",\"result\":" + tev::WriteJSON(r) + "}");
  if (held.size() < flags.reverse) return;
  for (auto it = held.rbegin(); it != held.rend(); ++it) send(*it);
  held.clear();
}

void handle(std::string_view line) {
  received.emplace_back(line);
  auto parsed = tev::ParseJSON(line);
  if (!parsed || !parsed->is_object()) {
    note("received garbage");
    return;
  }
  const json& msg = *parsed;
  std::string method = msg.value("method", "");
  auto id = msg.find("id");
  if (id == msg.end()) {
    note("received notification " + method);
    if (method == "notifications/initialized") {
      initialized = true;
      if (flags.changeToolsAfter >= 0 && !changed && !changeDue)
        changeDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(flags.changeToolsAfter);
    }
    if (method == "notifications/cancelled") {
      json params = msg.value("params", json::object());
      note("cancelled " + tev::WriteJSON(params.value("requestId", json())) + " " + params.value("reason", ""));
    }
    return;
  }
  if (!msg.contains("method")) {
    note("received answer");
    return;
  }
  note("received " + method);
  if (flags.neverAnswer) return;
  if (flags.requireInitialized && !initialized && method != "initialize")
    return error(*id, -32002, "server not initialized");
  if (method == "initialize") {
    return result(*id, json{{"protocolVersion", "2024-11-05"},
                            {"capabilities", {{"tools", json::object()}}},
                            {"serverInfo", {{"name", "fake-mcp-server"}, {"version", "0.1.0"}}}});
  }
  if (method == "tools/list" && changed && flags.failListsAfterChange) return error(*id, -32000, "tools unavailable");
  if (method == "tools/list" || method == "resources/list") {
    const bool isTools = method == "tools/list";
    const std::vector<std::string>& names = isTools ? flags.tools : flags.resources;
    size_t first = 0;
    auto params = msg.find("params");
    if (params != msg.end() && params->is_object() && params->contains("cursor")) {
      std::string cursor = params->at("cursor").get<std::string>();
      note("cursor " + cursor);
      if (cursor.rfind("page-", 0) == 0) first = number(cursor.c_str() + 5);
    }
    size_t end = flags.pageSize ? std::min(names.size(), first + flags.pageSize) : names.size();
    json items = json::array();
    for (size_t i = first; i < end; i++) {
      if (isTools) {
        items.push_back({{"name", names[i]},
                         {"description", "fake tool " + names[i]},
                         {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}});
      } else {
        items.push_back({{"uri", names[i]}, {"name", names[i]}});
      }
    }
    if (isTools && !flags.toolsFile.empty()) {
      std::ifstream in(flags.toolsFile);
      items = json::parse(in, nullptr, /*allow_exceptions=*/false);
    }
    json page{{isTools ? "tools" : "resources", items}};
    static size_t fresh = 0;
    if (flags.cursorLoop) {
      page["nextCursor"] = "again";
    } else if (flags.endlessPages) {
      page["nextCursor"] = "fresh-" + std::to_string(fresh++);
    } else if (end < names.size()) {
      page["nextCursor"] = "page-" + std::to_string(end);
    }
    if (isTools && listsAnswered < flags.padLists.size()) padNext = flags.padLists[listsAnswered];
    if (isTools) listsAnswered++;
    return result(*id, page);
  }
  if (method == "tools/call") {
    if (flags.askFirst) {
      flags.askFirst = false;
      for (const auto& request : tev::testing::ServerRequestsBefore(tev::WriteJSON(*id))) writeAll(1, request + "\n");
    }
    auto params = msg.find("params");
    return callTool(*id, params != msg.end() && params->is_object() ? *params : json::object());
  }
  error(*id, -32601, "Method not found");
}

void changeTools() {
  changed = true;
  changeDue.reset();
  flags.tools = flags.changedTools;
  note("tools changed");
  for (size_t i = 0; i < flags.listChanged; i++)
    writeAll(1, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n");
}

// How long the read loop may wait for input before a change is due; -1: for ever.
int pollTimeout() {
  if (!changeDue) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*changeDue - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; i++) argvCopy.emplace_back(argv[i]);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--tools" && hasValue) flags.tools = split(argv[++i], ',');
    else if (a == "--tools-file" && hasValue) flags.toolsFile = argv[++i];
    else if (a == "--resources" && hasValue) flags.resources = split(argv[++i], ',');
    else if (a == "--page-size" && hasValue) flags.pageSize = number(argv[++i]);
    else if (a == "--cursor-loop") flags.cursorLoop = true;
    else if (a == "--endless-pages") flags.endlessPages = true;
    else if (a == "--before-answer" && hasValue) flags.beforeAnswer.push_back(argv[++i]);
    else if (a == "--long-line" && hasValue) flags.longLine = number(argv[++i]);
    else if (a == "--long-stderr-line" && hasValue) flags.longStderrLine = number(argv[++i]);
    else if (a == "--pad-first" && hasValue) flags.padFirst = number(argv[++i]);
    else if (a == "--pad-lists" && hasValue) {
      for (const std::string& n : split(argv[++i], ',')) flags.padLists.push_back(number(n.c_str()));
    }
    else if (a == "--reverse" && hasValue) flags.reverse = number(argv[++i]);
    else if (a == "--flood-stderr" && hasValue) flags.flood = number(argv[++i]);
    else if (a == "--id-as-float") flags.idAsFloat = true;
    else if (a == "--id-as-string") flags.idAsString = true;
    else if (a == "--no-result") flags.noResult = true;
    else if (a == "--never-answer") flags.neverAnswer = true;
    else if (a == "--require-initialized") flags.requireInitialized = true;
    else if (a == "--grandchild") flags.grandchild = true;
    else if (a == "--ignore-stdin-eof") flags.ignoreEOF = true;
    else if (a == "--exit-at-once") flags.exitAtOnce = true;
    else if (a == "--exit-status" && hasValue) flags.exitStatus = static_cast<int>(number(argv[++i]));
    else if (a == "--say" && hasValue) flags.say.push_back(argv[++i]);
    else if (a == "--pause-reading" && hasValue) flags.pauseReading = number(argv[++i]);
    else if (a == "--never-read") flags.neverRead = true;
    else if (a == "--ask-first") flags.askFirst = true;
    else if (a == "--change-tools-after" && hasValue) flags.changeToolsAfter = static_cast<long>(number(argv[++i]));
    else if (a == "--changed-tools" && hasValue) flags.changedTools = split(argv[++i], ',');
    else if (a == "--list-changed" && hasValue) flags.listChanged = number(argv[++i]);
    else if (a == "--fail-lists-after-change") flags.failListsAfterChange = true;
    else if (a == "--slow-tool" && hasValue) flags.slowTool = number(argv[++i]);
    else if (a == "--progress-every" && hasValue) flags.progressEvery = number(argv[++i]);
    else {
      note("unknown flag " + a);
      return 2;
    }
  }
  for (const auto& line : flags.say) note(line);
  if (flags.exitAtOnce) return flags.exitStatus;
  for (size_t i = 0; i < flags.flood; i++) note("flood " + std::to_string(i));
  if (flags.longStderrLine > 0) {
    writeAll(2, std::string(flags.longStderrLine - 1, 'e') + "\n");
    note("after long line");
  }
  if (flags.grandchild) {
    grandchildPid = ::fork();
    if (grandchildPid == 0) {
      ::alarm(30);
      for (;;) ::pause();
    }
    note("grandchild " + std::to_string(grandchildPid));
  }

  if (flags.neverRead) {
    ::alarm(60);
    for (;;) ::pause();
  }
  if (flags.pauseReading > 0) {
    ::usleep(static_cast<useconds_t>(flags.pauseReading * 1000));
    note("reading now");
  }
  tev::LineSplitter lines([](std::string_view line) { handle(line); }, nullptr, size_t(1) << 30);
  char buf[65536];
  for (;;) {
    if (changeDue) {
      pollfd in{0, POLLIN, 0};
      int ready = ::poll(&in, 1, pollTimeout());
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        changeTools();
        continue;
      }
    }
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  lines.Finish();
  note("end of input");
  if (flags.ignoreEOF) {
    ::alarm(60);  // a safety net should the test that started us die
    for (;;) ::pause();
  }
  return 0;
}
