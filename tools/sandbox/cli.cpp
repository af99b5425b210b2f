/*
 * Parses the command line and either runs the sandbox in this process or sends one admin request
 * to a running one. RunCommand picks the branch: Serve starts the server and blocks until a
 * signal, while Client turns the words and flags into a method, path and JSON body, sends them
 * through Admin and prints the reply. Both branches get their options from ParseFlags. Messages
 * about bad usage and failed requests go to err and results to out, and the int each step returns
 * becomes the exit status.
 */
#include "cli.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "sandbox.h"

namespace tev::sandbox {

const char* const kUsage =
    "usage:\n"
    "  tev-sandbox serve [--host 127.0.0.1] [--port 0] [--port-file PATH]\n"
    "                    [--email agent@tev.local] [--password sandbox]\n"
    "                    [--no-model | --model-key KEY]\n"
    "  tev-sandbox [--url URL] task create TITLE [--content TEXT] [--priority P]\n"
    "  tev-sandbox [--url URL] task update ID [--title TITLE] [--status STATUS]\n"
    "  tev-sandbox [--url URL] message send TEXT\n"
    "  tev-sandbox [--url URL] show\n"
    "  tev-sandbox [--url URL] drop-streams\n"
    "  tev-sandbox --help\n"
    "\n"
    "The commands other than serve reach a running sandbox at --url or\n"
    "$TEV_SANDBOX_URL (http://127.0.0.1:PORT). The sandbox is a development tool.\n";

namespace {

// Parsed arguments in the order given. Repeated options are all kept here; Flag decides which one
// counts.
struct Flags {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> valued;  // --name value
  std::vector<std::string> switches;                       // --name
};

// Flags take a value except those named in switches.
std::optional<Flags> ParseFlags(const std::vector<std::string>& args, const std::vector<std::string>& withValue,
                                const std::vector<std::string>& switches, std::ostream& err) {
  Flags f;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Anything shorter than three characters or without a leading "--" is positional, so a bare
    // "--" or "-x" is an ordinary word and does not end option parsing.
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      f.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool inlineValue = false;
    // Splits at the first '=', so "--title=a=b" gives the name "title" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    // A switch takes no value: "--no-model=1" fails this test, is not in withValue either, and
    // ends as an unknown option.
    if (std::find(switches.begin(), switches.end(), name) != switches.end() && !inlineValue) {
      f.switches.push_back(name);
    } else if (std::find(withValue.begin(), withValue.end(), name) != withValue.end()) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          err << "tev-sandbox: --" << name << " needs a value\n";
          return std::nullopt;
        }
        // The next argument is taken as it stands, even if it starts with "--", and the increment
        // keeps the loop from reading it again as an option.
        value = args[++i];
      }
      f.valued.emplace_back(name, value);
    } else {
      err << "tev-sandbox: unknown option --" << name << "\n";
      return std::nullopt;
    }
  }
  return f;
}

std::optional<std::string> Flag(const Flags& f, const std::string& name) {
  std::optional<std::string> v;
  for (const auto& [n, value] : f.valued)
    if (n == name) v = value;
  return v;
}

bool Switch(const Flags& f, const std::string& name) {
  return std::find(f.switches.begin(), f.switches.end(), name) != f.switches.end();
}

int UsageError(std::ostream& err, const std::string& why) {
  err << "tev-sandbox: " << why << "\n\n" << kUsage;
  return 2;
}

bool WritePortFile(const std::string& path, int port) {
  // The temporary file sits beside the target, which keeps the rename within one directory.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return false;
    f << port << "\n";
    // Flushing here brings a write error, such as a full disk, to light before the rename. The
    // enclosing block then closes the file first.
    if (!f.flush()) return false;
  }
  // Renamed into place, so a script never reads a half-written number.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Checks all its options before it touches signals or starts the server, so a usage error returns
// 2 with nothing to undo. After that, failures return 1 and a stop by signal returns 0.
int Serve(const Flags& f, std::ostream& err) {
  Options opts;
  if (auto v = Flag(f, "host")) opts.host = *v;
  if (auto v = Flag(f, "email")) opts.email = *v;
  if (auto v = Flag(f, "password")) opts.password = *v;
  if (auto v = Flag(f, "port")) {
    char* end = nullptr;
    long p = std::strtol(v->c_str(), &end, 10);
    // The empty value needs its own test: strtol would return 0 with end at the terminator, which
    // looks like a valid port 0. For "80x" end stops at the x, and a number too big for long is
    // clamped and fails the range check.
    if (v->empty() || *end != '\0' || p < 0 || p > 65535) return UsageError(err, "--port needs a number from 0 to 65535");
    opts.port = static_cast<int>(p);
  }
  opts.model = !Switch(f, "no-model");
  if (auto v = Flag(f, "model-key")) opts.modelKey = *v;
  if (!f.positional.empty()) return UsageError(err, "serve takes no argument \"" + f.positional.front() + "\"");
  std::string portFile = Flag(f, "port-file").value_or("");

  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals reach only the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Without this, writing to a connection the client has closed could kill the process; ignored,
  // the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  LogFn log = StderrLogger();
  opts.log = log;
  Sandbox sandbox(opts);
  auto port = sandbox.Start();
  if (!port) {
    log("tev-sandbox: " + port.error());
    return 1;
  }
  log("tev-sandbox listening on " + sandbox.URL() +
      (sandbox.AdminEnabled() ? " (loopback only; a development tool)"
                              : " (NOT loopback: reachable from other hosts; admin commands are off; a development tool)"));
  // Prints ready-to-use agent settings, but with placeholders where the password and a configured
  // model key belong, so their values do not end up in the log.
  log("  agent: TEV_URL=" + sandbox.URL() + " TEV_USERNAME=" + opts.email + " TEV_PASSWORD=<--password>" +
      (opts.model ? " OPENAI_BASE_URL=" + sandbox.URL() + "/v1 OPENAI_API_KEY=" +
                        (opts.modelKey.empty() ? "<anything>" : "<--model-key>")
                  : ""));
  // Written only after Start has returned a port, so the file holds that port and not the one
  // asked for, and a script can wait for the file to appear.
  if (!portFile.empty() && !WritePortFile(portFile, port.value())) {
    log("tev-sandbox: cannot write the port file " + portFile);
    sandbox.Stop();
    return 1;
  }
  int sig = 0;
  // Since the signals are blocked, one that arrives during startup stays pending and is picked up
  // here at once.
  sigwait(&stop, &sig);
  log(std::string("received ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
  sandbox.Stop();
  if (!portFile.empty()) std::remove(portFile.c_str());
  log("tev-sandbox stopped");
  return 0;
}

struct Target {
  std::string host;
  int port = 0;
  std::string url;
};

std::optional<Target> ParseTarget(const std::string& url, std::ostream& err) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    err << "tev-sandbox: the sandbox URL must start with http:// (got \"" << url << "\")\n";
    return std::nullopt;
  }
  std::string rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  // The last colon is the one before the port; an IPv6 address has others ahead of it.
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon + 1 == rest.size()) {
    err << "tev-sandbox: the sandbox URL needs a port, as in http://127.0.0.1:8080\n";
    return std::nullopt;
  }
  Target t;
  t.host = rest.substr(0, colon);
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(rest.c_str() + colon + 1, &end, 10);
  // Port 0 is refused here, unlike in serve, because it only makes sense for binding and not for
  // connecting.
  if (*end != '\0' || p <= 0 || p > 65535) {
    err << "tev-sandbox: bad port in the sandbox URL \"" << url << "\"\n";
    return std::nullopt;
  }
  t.port = static_cast<int>(p);
  t.url = url;
  return t;
}

// Sends one admin request; prints the failure and returns nullopt when it fails.
std::optional<std::string> Admin(const Target& t, const std::string& method, const std::string& path,
                                 const Json& body, std::ostream& err) {
  // The timeouts are per phase: an unreachable host is given up after 2 seconds, while a connected
  // one may take up to 10 for a read or a write.
  httplib::Client client(t.host, t.port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(10));
  client.set_write_timeout(std::chrono::seconds(10));
  auto res = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), Dump(body), "application/json");
  if (!res) {
    err << "tev-sandbox: cannot reach the sandbox at " << t.url << " (" << httplib::to_string(res.error()) << ")\n";
    return std::nullopt;
  }
  // An empty 404 is read as a missing route. A 404 with a body falls through to the next check,
  // which prints the server's own reason.
  if (res->status == 404 && res->body.empty()) {
    err << "tev-sandbox: " << t.url << " has no admin endpoints (is it a sandbox bound to loopback?)\n";
    return std::nullopt;
  }
  if (res->status >= 300) {
    auto parsed = ParseJson(res->body);
    // Prefers the "error" string of a JSON object and falls back to the raw body, so a reply in
    // another form is still shown.
    std::string why = parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string()
                          ? (*parsed)["error"].get<std::string>()
                          : res->body;
    err << "tev-sandbox: " << why << "\n";
    return std::nullopt;
  }
  return res->body;
}

// Percent-encodes everything but the unreserved URL characters, so an ID stays one path segment:
// "a/b" becomes "a%2Fb", as '/' is 0x2F with high half 2 and low half 15. The loop variable must
// be unsigned: a negative char would be invalid for isalnum and would index outside hex.
std::string PathSegment(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Gives, for example, 7 "Fix it" (Done), or no parentheses when the task has no status label. A
// field of an unexpected JSON type makes value() throw, which RunCommand turns into exit status 1.
std::string Describe(const Json& task) {
  std::string status = task.contains("status") && task["status"].is_object() ? task["status"].value("label", "") : "";
  return task.value("id", "") + " \"" + task.value("title", "") + "\"" + (status.empty() ? "" : " (" + status + ")");
}

int Client(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Options are parsed before the command is known, so --url may stand before or after the command
  // words.
  auto f = ParseFlags(args, {"url", "title", "status", "content", "priority"}, {}, err);
  if (!f) return 2;
  const auto& pos = f->positional;
  if (pos.empty()) return UsageError(err, "no command");
  std::string url = Flag(*f, "url").value_or("");
  // The environment counts only when --url is absent or empty.
  if (url.empty())
    if (const char* env = std::getenv("TEV_SANDBOX_URL")) url = env;
  // Returns an empty string when the number of words is right, otherwise the message to show. n
  // includes the command words: "task create TITLE" is 3.
  auto need = [&](size_t n, const std::string& what) { return pos.size() == n ? "" : what; };

  std::string method = "POST", path, shape;
  Json body = Json::object();
  if (pos[0] == "task" && pos.size() >= 2 && pos[1] == "create") {
    if (auto bad = need(3, "task create needs one TITLE (quote it)"); !bad.empty()) return UsageError(err, bad);
    path = "/admin/tasks";
    body["title"] = pos[2];
    if (auto v = Flag(*f, "content")) body["content"] = *v;
    if (auto v = Flag(*f, "priority")) body["priority"] = *v;
    shape = "Created task ";
  } else if (pos[0] == "task" && pos.size() >= 2 && pos[1] == "update") {
    if (auto bad = need(3, "task update needs one task ID"); !bad.empty()) return UsageError(err, bad);
    if (auto v = Flag(*f, "title")) body["title"] = *v;
    if (auto v = Flag(*f, "status")) body["status"] = *v;
    // An update with nothing to change is refused here, before any request is sent.
    if (body.empty()) return UsageError(err, "task update needs --title or --status");
    path = "/admin/tasks/" + PathSegment(pos[2]);
    shape = "Updated task ";
  } else if (pos[0] == "message" && pos.size() >= 2 && pos[1] == "send") {
    if (auto bad = need(3, "message send needs one TEXT (quote it)"); !bad.empty()) return UsageError(err, bad);
    path = "/admin/messages";
    body["content"] = pos[2];
    shape = "Sent message ";
  } else if (pos[0] == "show") {
    if (auto bad = need(1, "show takes no argument"); !bad.empty()) return UsageError(err, bad);
    method = "GET";
    path = "/admin/show";
  } else if (pos[0] == "drop-streams") {
    if (auto bad = need(1, "drop-streams takes no argument"); !bad.empty()) return UsageError(err, bad);
    path = "/admin/drop-streams";
  } else {
    return UsageError(err, "unknown command \"" + pos[0] + (pos.size() > 1 ? " " + pos[1] : "") + "\"");
  }

  // Checked only after the command, so a mistyped command returns 2 with the usage text even when
  // no URL is set.
  if (url.empty()) {
    err << "tev-sandbox: no sandbox URL: pass --url http://127.0.0.1:PORT or set TEV_SANDBOX_URL\n";
    return 1;
  }
  auto target = ParseTarget(url, err);
  if (!target) return 1;
  auto reply = Admin(*target, method, path, body, err);
  if (!reply) return 1;
  // The reply to show is passed through unchanged; the other commands go on to build a one-line
  // summary from the JSON.
  if (method == "GET") {
    out << *reply;
    return 0;
  }
  auto parsed = ParseJson(*reply);
  // The request has already succeeded at this point, so a reply that is not a JSON object is
  // printed raw and the status stays 0.
  if (!parsed || !parsed->is_object()) {
    out << *reply;
    return 0;
  }
  const Json& r = parsed.value();
  if (pos[0] == "drop-streams") {
    out << "Dropped " << r.value("dropped", 0) << " stream(s)\n";
  } else if (pos[0] == "message") {
    std::string sender = r.contains("sender") && r["sender"].is_object() ? r["sender"].value("name", "") : "";
    out << shape << r.value("id", "") << " from " << sender << ": " << r.value("content", "") << "\n";
  } else {
    out << shape << Describe(r) << "\n";
  }
  return 0;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return UsageError(err, "no command");
  // "help" counts only as the first word, but --help and -h count anywhere. This comes before any
  // parsing, so "serve --help" prints the usage and starts nothing.
  bool help = args[0] == "help" || std::find(args.begin(), args.end(), "--help") != args.end() ||
              std::find(args.begin(), args.end(), "-h") != args.end();
  if (help) {
    out << kUsage;
    return 0;
  }
  // Exceptions from either branch, such as a JSON type mismatch in a reply, end as a message and
  // status 1 instead of terminating the program.
  try {
    if (args[0] == "serve") {
      // Serve's options start after the command word, whereas Client gets every argument because
      // its options may come first.
      auto f = ParseFlags({args.begin() + 1, args.end()}, {"host", "port", "port-file", "email", "password", "model-key"},
                          {"no-model"}, err);
      return f ? Serve(*f, err) : 2;
    }
    return Client(args, out, err);
  } catch (const std::exception& e) {
    err << "tev-sandbox: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace tev::sandbox
