/*
 * Fixtures that mostly take something in the constructor and undo it in the destructor: the log
 * sink, a FIFO, a directory, an environment variable. FakeServer instead runs between Start and
 * Stop, and its destructor calls Stop. Eventually is the shared polling loop behind
 * LogCapture::WaitFor and FakeServer::Start.
 */
#include "test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace tev::testing {

LogCapture::LogCapture() {
  SetLogSink([this](std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(text);
  });
}

// The sink captures this, so it is removed before the members go.
LogCapture::~LogCapture() { SetLogSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool LogCapture::Contains(const std::string& fragment) const { return Count(fragment) > 0; }

size_t LogCapture::Count(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) n++;
  return n;
}

bool LogCapture::WaitFor(const std::string& fragment, std::chrono::milliseconds timeout) const {
  // mu_ is taken anew for each check and not held between them, so the sink can append meanwhile.
  return Eventually([&] { return Contains(fragment); }, timeout);
}

TestFIFO::TestFIFO(std::string path, std::chrono::milliseconds release) : path_(std::move(path)), release_(release) {
  if (::mkfifo(path_.c_str(), 0600) != 0) std::perror("mkfifo");
  releaser_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for returns false on each timeout, so the body runs once per release_ interval, every 3
    // s by default, until done_ is set.
    while (!cv_.wait_for(lock, release_, [this] { return done_; })) {
      // Succeeds only while a reader has it open; closing it then ends that reader's read.
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
}

TestFIFO::~TestFIFO() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so the releaser cannot miss it between testing done_ and going to sleep.
    done_ = true;
  }
  cv_.notify_all();
  releaser_.join();
  ::unlink(path_.c_str());
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp writes the final name into tmpl itself, hence the mutable buffer.
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate getenv's pointer. A variable set to ""
  // still fills old_, so it is restored as empty, not unset.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : ScopedEnv(std::move(name), value ? value->c_str() : nullptr) {}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

FakeServer::FakeServer() = default;

FakeServer::~FakeServer() { Stop(); }

void FakeServer::Start() {
  // Binding apart from listening makes the port known before the thread starts.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    // Every test of this binary would fail obscurely otherwise.
    std::fprintf(stderr, "FakeServer: cannot bind a loopback port\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  Eventually([this] { return server_.is_running(); });
}

void FakeServer::Stop() {
  // The joinable test makes Stop repeatable and harmless before Start.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last check catches a condition met during the final sleep, and gives a zero timeout one
  // evaluation.
  return cond();
}

}  // namespace tev::testing
