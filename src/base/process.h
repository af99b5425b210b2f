// Child processes: a program found on our own PATH, started with three pipes and
// no other inherited descriptor; never left as a zombie.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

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

// One child with pipes to its three standard streams. A waiter thread reaps the
// child as soon as it exits, so no zombie is left and Kill never hits a reused pid;
// the destructor kills a child still running and waits for it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The three pipes, in the order stdin, stdout, stderr: "failed to get stdin pipe: %w", ...
  Status MakePipes();
  // Starts the program (after MakePipes); the system's error on failure, the pipes closed again.
  Status Spawn(const ChildSpec& spec);

  pid_t pid() const { return pid_; }
  // Our ends of the pipes; stdin is non-blocking, stdout and stderr blocking.
  Fd& Stdin() { return in_; }
  Fd& Stdout() { return out_; }
  Fd& Stderr() { return err_; }

  // True once the child has exited and been reaped.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;
  bool Exited() const;
  // The wait status from waitpid; meaningful once Exited().
  int WaitStatus() const;
  // Closed once the child has exited and been reaped.
  const DoneSignal& Reaped() const { return reaped_; }
  // SIGKILL to the child's pid alone; nothing once it has exited.
  void Kill();
  // SIGTERM the same way, for a child that may still save its state.
  void Terminate();

 private:
  void reap();
  void sendSignal(int sig);

  pid_t pid_ = -1;
  Fd in_, out_, err_;        // ours
  Fd childIn_, childOut_, childErr_;  // the child's ends, closed once it runs
  mutable std::mutex mu_;
  bool exited_ = false;
  int status_ = 0;
  DoneSignal reaped_;
  std::thread waiter_;
};

// While it exists, this process adopts the orphans among its descendants (a child
// subreaper): each that exits is reaped at once, and StopAll ends the rest, so no
// descendant outlives the agent. At most one per process; every child not
// started by a ChildProcess counts as adopted.
class DescendantReaper {
 public:
  DescendantReaper() = default;
  // Stops reaping and lets orphans go to the system again; StopAll is the caller's.
  ~DescendantReaper();
  DescendantReaper(const DescendantReaper&) = delete;
  DescendantReaper& operator=(const DescendantReaper&) = delete;

  Status Start();
  // Ends every child that no ChildProcess owns (adopted orphans): SIGTERM, then
  // SIGKILL after grace, and the same for each one's own descendants as they are
  // adopted in turn; all are reaped. Gives up kKillWait after the grace period.
  // Returns how many processes it signalled.
  static constexpr std::chrono::seconds kGrace{1};
  static constexpr std::chrono::seconds kKillWait{1};
  size_t StopAll(std::chrono::nanoseconds grace = kGrace);

 private:
  void run();

  bool started_ = false;
  Fd wakeRead_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// "exited with status %d" or "killed by signal %d", for a wait status.
std::string DescribeExit(int waitStatus);

// Where the command runs from: a command with "/" as given, else the first
// executable regular file of that name in the directories of path (our PATH).
// Error: "exec: \"name\": executable file not found in $PATH".
Result<std::string> LookPath(const std::string& command, const std::string& path);

// The current environment as "NAME=value" entries, without the names in drop.
std::vector<std::string> CurrentEnvironment(const std::vector<std::string>& drop = {});

// Whether a child gets this variable of ours without asking: HOME, LOGNAME,
// PATH, SHELL, TERM, USER, LANG, every LC_*, TZ and TMPDIR. These let a program
// find its files and speak the user's language; none of them holds a credential.
bool InheritedByDefault(std::string_view name);

// The current environment's variables that InheritedByDefault, as "NAME=value".
std::vector<std::string> DefaultChildEnvironment();

// Keeps SIGPIPE from ending the process; writes to a closed pipe fail with EPIPE instead.
void IgnoreBrokenPipe();

// Makes the process non-dumpable: other processes of the same user, its own
// children included, can then neither read its /proc files (environ, mem) nor
// trace it, and it leaves no core dump with its secrets.
Status ForbidInspection();

}  // namespace tev
