#include "mcp/stdio_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/format.h"
#include "base/log.h"

namespace tev {
namespace {

// A flag other threads can wait on in poll: once raised it stays readable.
class Wakeup {
 public:
  Status Open() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
    fd_.reset(fd);
    return OK();
  }
  void Raise() {
    uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

// After the child is gone, a descendant may still hold the pipe open; what is
// already buffered is read (up to this much) and then the reader stops.
constexpr size_t kDrainBudget = 1 << 20;

// A child's exit and the end of its pipes come together, but not in a fixed
// order: how long one waits for the other before the server is declared gone.
constexpr auto kExitGrace = std::chrono::milliseconds(500);

// The agent's own secrets, which no child inherits.
constexpr const char* kAgentSecretVariables[] = {"TEV_PASSWORD", "OPENAI_API_KEY"};

// How much of the child's last stderr line an exit error quotes.
constexpr size_t kMaxLastWords = 256;

// Feeds fd into the splitter until end of stream, a read error, or stop is
// raised and nothing more is waiting.
void pump(int fd, int stop, LineSplitter& lines) {
  char buf[65536];
  bool stopping = false;
  size_t budget = kDrainBudget;
  for (;;) {
    if (!stopping) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents == 0) {
        stopping = true;
        continue;
      }
    } else if (budget == 0 || !readable(fd, 0)) {
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (stopping) budget -= std::min(budget, static_cast<size_t>(n));
    lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  lines.Finish();
}

}  // namespace

struct StdioTransport::Impl {
  std::mutex lifeMu;  // Start against Close, and Close against itself
  bool started = false;
  bool closed = false;
  std::unique_ptr<ChildProcess> child;
  std::atomic<pid_t> pid{-1};

  // The right to write, as one token: a writer waits for it within its bound,
  // and a wait on a queue is one the thread checker sees, as a timed mutex's is not.
  Queue<char> writeToken{1};
  Impl() { (void)writeToken.TryPut('w'); }
  // Takes the token within bound (forever when bound is nullopt); false when it did not come.
  bool takeWriteToken(std::optional<std::chrono::nanoseconds> bound) {
    std::optional<char> token;
    bool closed = false;
    Select sel;
    sel.Recv(writeToken, token, closed);
    int timer = bound ? sel.After(*bound) : -1;
    return sel.Wait() != timer && token.has_value();
  }
  struct WriteTurn {
    Queue<char>& token;
    ~WriteTurn() { (void)token.TryPut('w'); }
  };
  Fd in;
  std::string unsent;  // the rest of a line whose write timed out
  Wakeup inputClosed;  // ends a write blocked on a full pipe
  Wakeup gone;         // the same once the server is declared gone
  Wakeup stopReaders;

  DoneSignal closing;
  DoneSignal outputEnded, stderrEnded;
  std::mutex lastWordsMu;
  std::string lastWords;  // the last stderr line, cut to kMaxLastWords

  std::thread outReader, errReader, watcher;

};

StdioTransport::StdioTransport(std::string serverName, MCPServerConfig config, StdioOptions options)
    : serverName_(std::move(serverName)), config_(std::move(config)), options_(options),
      rpc_({"client closed", "timeout waiting for response from " + serverName_}, options.responseTimeout,
           options.maxCallTime),
      impl_(std::make_unique<Impl>()) {}

StdioTransport::~StdioTransport() { (void)Close(); }

pid_t StdioTransport::pid() const { return impl_->pid.load(); }

Status StdioTransport::Start() {
  std::lock_guard<std::mutex> lock(impl_->lifeMu);
  if (impl_->closed) return Error(ErrorKind::kCanceled, "client closed");
  if (impl_->started) return Error("already started");
  IgnoreBrokenPipe();

  auto child = std::make_unique<ChildProcess>();
  Status st = child->MakePipes();
  if (!st) return st;
  st = impl_->inputClosed.Open();
  if (st) st = impl_->gone.Open();
  if (st) st = impl_->stopReaders.Open();
  if (!st) return st.error().Wrap("failed to start MCP server '" + serverName_ + "'");

  ChildSpec spec;
  spec.command = config_.Command;
  spec.args = config_.Args;
  // A child gets what programs need to run, not whatever credentials the agent
  // holds; one that inherits everything still goes without the agent's secrets.
  // Its entry's own env may set any of them.
  if (config_.InheritEnv) {
    std::vector<std::string> withheld(std::begin(kAgentSecretVariables), std::end(kAgentSecretVariables));
    withheld.insert(withheld.end(), config_.SecretVariables.begin(), config_.SecretVariables.end());
    spec.env = CurrentEnvironment(withheld);
  } else {
    spec.env = DefaultChildEnvironment();
  }
  for (const auto& [name, value] : config_.Env) {
    std::string prefix = name + "=";
    spec.env.erase(std::remove_if(spec.env.begin(), spec.env.end(),
                                  [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }),
                   spec.env.end());
    spec.env.push_back(prefix + value);
  }
  st = child->Spawn(spec);
  if (!st) return st.error().Wrap("failed to start MCP server '" + serverName_ + "'");

  impl_->in = std::move(child->Stdin());
  impl_->pid = child->pid();
  impl_->child = std::move(child);
  impl_->started = true;
  impl_->outReader = std::thread([this] { readOutput(); });
  impl_->errReader = std::thread([this] { readStderr(); });
  impl_->watcher = std::thread([this] { watch(); });
  return OK();
}

// Once the output ends or the child exits no answer can come any more: every
// request, waiting or later, fails at once with what became of the child.
void StdioTransport::watch() {
  const ChildProcess& child = *impl_->child;
  const DoneSignal& closing = impl_->closing;
  // False when Close came first.
  auto waitFor = [&](const DoneSignal& what, std::chrono::nanoseconds bound) {
    Select sel;
    int stop = sel.Done(closing);
    sel.Done(what);
    sel.After(bound);
    return sel.Wait() != stop;
  };
  {
    Select sel;
    int stop = sel.Done(closing);
    sel.Done(child.Reaped());
    sel.Done(impl_->outputEnded);
    if (sel.Wait() == stop) return;
  }
  if (!waitFor(child.Reaped(), kExitGrace)) return;
  std::string why = "MCP server '" + serverName_ + "' ";
  std::string gone;
  if (child.Exited()) {
    // Its last words explain most exits; they are read once the error stream ends.
    if (!waitFor(impl_->stderrEnded, kExitGrace)) return;
    gone = DescribeExit(child.WaitStatus());
    why += gone;
    std::lock_guard<std::mutex> lock(impl_->lastWordsMu);
    if (!impl_->lastWords.empty()) why += "; last stderr line: " + impl_->lastWords;
  } else {
    gone = "closed its output";
    why += gone;
  }
  setGone(std::move(gone));
  rpc_.Fail(Error(ErrorKind::kTransport, why));
  impl_->gone.Raise();
}

void StdioTransport::readOutput() {
  LineSplitter lines(
      [this](std::string_view line) {
        Error invalid;
        std::optional<json> parsed;
        switch (rpc_.Route(line, &invalid, &parsed)) {
          case Correlator::Routed::kInvalid:
            Log("[" + serverName_ + "] Failed to parse output: " + invalid.message());
            break;
          case Correlator::Routed::kNotification: {
            StreamNotification item;
            item.Message = std::move(*parsed);
            if (inbox()) inbox()->Take(std::move(item));
            break;
          }
          case Correlator::Routed::kRequest:
            if (inbox()) inbox()->Request(std::move(*parsed));
            break;
          case Correlator::Routed::kDelivered:
          case Correlator::Routed::kUnmatched:
            break;
        }
      },
      [this] {
        Log("[" + serverName_ + "] Dropped output line longer than " + std::to_string(options_.maxLineBytes) +
            " bytes");
      },
      options_.maxLineBytes);
  pump(impl_->child->Stdout().get(), impl_->stopReaders.fd(), lines);
  if (inbox()) inbox()->End();
  impl_->outputEnded.Close();
}

void StdioTransport::readStderr() {
  LineSplitter lines(
      [this](std::string_view line) {
        std::string text = "[" + serverName_ + "] stderr: ";
        text.append(line);
        Log(text);
        std::lock_guard<std::mutex> lock(impl_->lastWordsMu);
        impl_->lastWords.assign(line.substr(0, kMaxLastWords));
        if (line.size() > kMaxLastWords) impl_->lastWords.append("...");
      },
      [this] {
        Log("[" + serverName_ + "] Dropped output line longer than " + std::to_string(options_.maxLineBytes) +
            " bytes");
      },
      options_.maxLineBytes);
  pump(impl_->child->Stderr().get(), impl_->stopReaders.fd(), lines);
  impl_->stderrEnded.Close();
}

// The whole line goes out under the lock, so lines of concurrent requests never
// interleave even when the pipe takes it in pieces. A child that stops reading
// holds the write for at most its bound (the response time-out). What a timed-out write
// left unsent of a line it had begun goes out first next time, so the child
// never reads two requests run together.
Status StdioTransport::writeLine(const std::string& body, std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (!impl_->takeWriteToken(bound))
    return Error(ErrorKind::kTimeout, "write to stdin: timeout after " + FormatDuration(bound));
  Impl::WriteTurn turn{impl_->writeToken};
  // Only Close closes the input.
  if (!impl_->in) return impl_->started ? Error(ErrorKind::kCanceled, "write to stdin: input closed")
                                        : Error("write to stdin: not started");
  std::string line = std::move(impl_->unsent);
  const size_t owed = line.size();
  impl_->unsent.clear();
  line.reserve(owed + body.size() + 1);
  line.append(body).push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(impl_->in.get(), line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // A request none of which went out is simply dropped.
        impl_->unsent = line.substr(off, off < owed ? owed - off : std::string::npos);
        return Error(ErrorKind::kTimeout, "write to stdin: timeout after " + FormatDuration(bound));
      }
      int waitMs = static_cast<int>(std::min<int64_t>(left.count(), 60000));
      pollfd fds[3] = {{impl_->in.get(), POLLOUT, 0}, {impl_->inputClosed.fd(), POLLIN, 0}, {impl_->gone.fd(), POLLIN, 0}};
      if (::poll(fds, 3, waitMs) < 0 && errno != EINTR)
        return Error(ErrorKind::kTransport, std::string("poll: ") + std::strerror(errno));
      if (fds[1].revents != 0) return Error(ErrorKind::kCanceled, "write to stdin: input closed");
      if (fds[2].revents != 0) return Error(ErrorKind::kTransport, "write to stdin: server gone");
      continue;
    }
    int err = errno;
    // Nobody reads any more: normally the child has exited, and the watcher is
    // about to say how; that says more than the broken pipe.
    if (err == EPIPE) (void)rpc_.Done().WaitFor(kExitGrace);
    return Error(ErrorKind::kTransport, std::string("write to stdin: ") + std::strerror(err));
  }
  return OK();
}

Status StdioTransport::Send(const std::string& message, Outgoing kind) {
  return SendWithin(message, kind, options_.responseTimeout, nullptr);
}

Status StdioTransport::SendWithin(const std::string& message, Outgoing, std::chrono::nanoseconds bound,
                                  const DoneSignal*) {
  Status st = writeLine(message, std::min(bound, options_.responseTimeout));
  if (!st) return st.error().Wrap("failed to send request");
  return OK();
}

Status StdioTransport::Close() {
  std::lock_guard<std::mutex> lock(impl_->lifeMu);
  rpc_.Close();
  impl_->closing.Close();
  if (impl_->closed) return OK();
  impl_->closed = true;
  if (!impl_->started) return OK();

  impl_->inputClosed.Raise();
  {
    (void)impl_->takeWriteToken(std::nullopt);
    Impl::WriteTurn turn{impl_->writeToken};
    impl_->in.reset();
  }
  ChildProcess& child = *impl_->child;
  // SIGTERM first gives a server that saves its state on it the chance.
  if (!child.WaitFor(options_.closeGrace)) {
    Log("[" + serverName_ + "] Force killing process");
    child.Terminate();
    if (!child.WaitFor(options_.termGrace)) child.Kill();
    child.Wait();
  }
  impl_->stopReaders.Raise();
  impl_->outReader.join();
  impl_->errReader.join();
  impl_->watcher.join();
  return OK();
}

std::shared_ptr<MCPClient> NewStdioClient(const std::string& serverName, const MCPServerConfig& config,
                                          StdioOptions options) {
  return std::make_shared<MCPClient>(std::make_unique<StdioTransport>(serverName, config, options));
}

}  // namespace tev
