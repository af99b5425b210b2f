/*
 * Runs a command as a child process and plays the browser for it: the first line the command
 * prints is taken as an address and requested, the redirect is followed to the command's own
 * listener, and then a second line and the exit status are collected. Standard output comes
 * through a pipe, while standard error goes to a file in the working directory, so error messages
 * can quote both. One deadline, fixed at entry, is what the reads and the wait for exit count down
 * to.
 */
#include "authorization.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "net/http.h"

namespace tev::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left(Clock::time_point deadline) {
  // Clamped at 0 once the deadline has passed, because poll takes a negative timeout as no limit.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(ms, std::chrono::milliseconds(0));
}

// The command's standard output, read as it comes; a line at a time.
class Output {
 public:
  // Takes over fd, which the destructor closes.
  explicit Output(int fd) : fd_(fd) {}
  ~Output() { ::close(fd_); }
  // The next line, or nothing at the end of the output or at the deadline.
  std::optional<std::string> Line(Clock::time_point deadline) {
    for (;;) {
      // Buffered lines go out before any new read: "a\nb\n" arriving in one chunk serves two
      // calls. A tail without a line feed is never returned and stays in Rest().
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // Tested before each read, so the buffer can reach 65536 + 4096 bytes at most.
      if (ended_ || buffer_.size() > 64 * 1024) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left(deadline).count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // The loop goes round once more and returns through the ended_ test above.
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<size_t>(got));
      }
    }
  }
  const std::string& Rest() const { return buffer_; }

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// The exit status, killing the child at the deadline.
int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, which leaves the loop free to watch the clock. A
    // child that has already exited is collected even after the deadline.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Death by a signal becomes 128 plus its number, so SIGTERM (15) gives 143.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What a browser does with the address: the authorization server answers with
// a redirect to the command's listener, which is followed once.
Status browse(const std::string& url, std::chrono::milliseconds timeout) {
  HttpClient http;
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  auto reply = http.Do(req);
  if (!reply) return reply.error().Wrap("opening the authorization address");
  const std::string* to = reply->Header("location");
  if (reply->status / 100 != 3 || to == nullptr) {
    return Error("the authorization address answered " + std::to_string(reply->status) + ", not a redirect");
  }
  // The location is used as it stands, not resolved against url, so it has to be absolute.
  req.url = *to;
  auto back = http.Do(req);
  if (!back) return back.error().Wrap("following the redirect to " + *to);
  if (back->status != 200) return Error("the command's listener answered " + std::to_string(back->status));
  return OK();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Status AuthorizeAsAdministrator(const std::string& program, const std::string& server,
                                const std::map<std::string, std::string>& env, const std::string& cwd,
                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string errPath = cwd + "/auth.err";
  std::vector<std::string> argStrings = {program, "auth", server};
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers refer into argStrings and envStrings, which must stay unchanged until the child
  // has called execve.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  // Truncated, so a second run in the same cwd does not quote the first one's errors.
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    // The chdir comes first, so a relative program path is looked up from cwd. If either call
    // fails, the child ends without output and the parent reports that no address was printed.
    if (::chdir(cwd.c_str()) == 0) ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err);
  ::close(in);
  if (pid < 0) {
    ::close(out[0]);
    return Error(std::string("fork: ") + std::strerror(errno));
  }
  Output output(out[0]);
  auto what = [&] { return "; it wrote: " + readFile(errPath) + output.Rest(); };

  std::optional<std::string> url = output.Line(deadline);
  Status browsed = url ? browse(*url, left(deadline)) : Status(Error("tev-agent auth printed no address"));
  // Only logged below; a missing second line is no error if the exit status is 0.
  std::optional<std::string> done = browsed ? output.Line(deadline) : std::nullopt;
  // Without this, reap could wait until the deadline for a command still expecting its redirect.
  if (!browsed) ::kill(pid, SIGTERM);
  int status = reap(pid, deadline);
  // Tested before the status, which the SIGTERM above may have made nonzero.
  if (!browsed) return Error("tev-agent auth " + server + ": " + browsed.error().message() + what());
  if (status != 0) return Error("tev-agent auth " + server + " exited with status " + std::to_string(status) + what());
  std::fprintf(stderr, "conformance client: tev-agent auth %s: %s\n", server.c_str(), done ? done->c_str() : "");
  return OK();
}

}  // namespace tev::testing
