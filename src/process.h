// Child processes: a program found on our own PATH, started with three pipes and
// no other inherited descriptor; never left as a zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "result.h"

namespace tev {

// A move-only file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct ChildSpec {
  std::string command;                 // searched in our PATH when it has no "/"
  std::vector<std::string> args;       // after argv[0] = command
  std::vector<std::string> env;        // "NAME=value" entries, the whole environment
};

class ChildProcess;  // see process.cpp

// The current environment as "NAME=value" entries, without the names in drop.
std::vector<std::string> CurrentEnvironment(const std::vector<std::string>& drop = {});

// Keeps SIGPIPE from ending the process; writes to a closed pipe fail with EPIPE instead.
void IgnoreBrokenPipe();

}  // namespace tev
