// Shared test fixtures: log capture and an in-process HTTP server on a random
// loopback port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tev::testing {

// Built under ASan or TSan: their shadow memory and larger frames change
// memory and stack figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Collects log lines (without their date prefix) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& fragment) const;
  size_t Count(const std::string& fragment) const;
  // Waits until a line containing fragment was logged.
  bool WaitFor(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// httplib::Server bound to 127.0.0.1 on a free port, served on its own thread.
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  httplib::Server& server() { return server_; }
  // Starts listening; call after the handlers are set.
  void Start();
  void Stop();
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A FIFO, for tests that a reader refuses one at once. A reader that blocks on
// it instead is let go after release (a writer opens and closes it), so such a
// fault fails the test's time check rather than hanging it.
class TestFIFO {
 public:
  explicit TestFIFO(std::string path, std::chrono::milliseconds release = std::chrono::seconds(3));
  ~TestFIFO();
  TestFIFO(const TestFIFO&) = delete;
  TestFIFO& operator=(const TestFIFO&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::chrono::milliseconds release_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread releaser_;
};

// A fresh directory /tmp/PREFIX-XXXXXX, removed with all it holds when this
// goes, so a test stopped by a failed assertion leaves nothing behind. Path()
// is empty when none could be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for one scope (nullptr or nullopt unsets it)
// and puts back what it was, set or not, when the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls cond until true or the timeout passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tev::testing
