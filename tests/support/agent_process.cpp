/*
 * Starts child programs with posix_spawn, gathers what they print through pipes and turns the way
 * they ended into one number. RunProgram does it all in one call, reading both output pipes on the
 * calling thread until they close or the deadline passes. AgentProcess leaves the child running: a
 * reader thread splits its standard error into lines, which the query methods read under mu_ and
 * wait for on cv_. status_ is used without that mutex, so Signal, WaitExit and destruction belong
 * on one thread.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#ifndef TEV_BUILD_DIR
#define TEV_BUILD_DIR "."
#endif

namespace tev::testing {

std::string BuildPath(const std::string& name) { return std::string(TEV_BUILD_DIR) + "/" + name; }

namespace {

// posix_spawn's argv and envp, with the strings they point into.
struct SpawnArgs {
  // The strings are all stored before the first pointer is taken, because a growing vector moves
  // its strings and would leave earlier pointers dangling. Both pointer arrays end in the null
  // that posix_spawn needs to find their end.
  SpawnArgs(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // A copy's pointers would still lead into the strings of the source, so copying is ruled out.
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  std::vector<std::string> argStrings, envStrings;
  std::vector<char*> argv, envp;
};

}  // namespace

// One deadline covers both reading and waiting for the exit. If a pipe or the spawn fails, the
// result has no status and no output; after a time-out it has no status but keeps the output read
// so far.
ProgramOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
                         const std::string& cwd) {
  ProgramOutput result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  SpawnArgs spawn(program, args, env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // File actions run in the child before the program is executed, so a relative program path is
  // looked up from cwd.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, spawn.argv.data(), spawn.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the pipes not yet at end of file. A failed spawn starts at 0, which skips the loop and
  // goes straight to closing the read ends.
  int open = rc == 0 ? 2 : 0;
  bool late = false;
  while (open > 0) {
    // The cast rounds toward zero, so with less than 1 ms left the run already counts as late.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    // Both pipes are watched together, since a child blocked on a full error pipe would never
    // finish its standard output. A time-out here returns 0, and the next round then sets late.
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so this pipe is ignored from now on; the real
        // descriptor is still closed after the loop.
        fds[i].fd = -1;
        open--;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (rc != 0) return result;
  int st = 0;
  // End of file does not prove the child has ended, as it may close its outputs and run on, so the
  // exit is polled against the same deadline.
  while (!late && waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) late = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (late) {
    kill(pid, SIGKILL);
    // Blocking is fine here because SIGKILL cannot be caught, and the wait keeps a zombie from
    // staying behind.
    waitpid(pid, &st, 0);
    return result;
  }
  // A signal death is mapped above 128 as shells do: exit code 3 gives 3, SIGKILL (9) gives 137.
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return result;
}

// If the pipe or the spawn fails, pid_ stays -1 and no reader starts. Signal then does nothing,
// WaitExit returns nullopt at once, and WaitForLine runs to its time-out because eof_ is never
// set.
AgentProcess::AgentProcess(const std::string& program, const std::map<std::string, std::string>& env,
                           const std::string& cwd, const std::vector<std::string>& args) {
  if (cwd.empty()) {
    char tmpl[] = "/tmp/tev-agent-test-XXXXXX";
    char* dir = mkdtemp(tmpl);
    cwd_ = dir ? dir : "/tmp";
    // Stays false for the shared fallback directory, so the destructor does not delete it.
    ownCwd_ = dir != nullptr;
  } else {
    cwd_ = cwd;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  SpawnArgs spawn(program, args, env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // Blocked and ignored signals survive an exec. Emptying the mask and resetting these three lets
  // the child react to them normally, whatever the test process has set.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, spawn.argv.data(), spawn.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

// Runs on the reader thread and owns fd. Text after the last newline waits in buf: "ab\ncd" stores
// "ab" now, and "cd" when its newline or end of file comes.
void AgentProcess::readLoop(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(buf.substr(0, pos));
      buf.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> l(mu_);
  if (!buf.empty()) lines_.push_back(buf);
  // Set under the same lock as the final partial line, so whoever sees eof_ also sees all the
  // lines.
  eof_ = true;
  cv_.notify_all();
}

AgentProcess::~AgentProcess() {
  // Both tests matter: kill with -1 would signal every process it may reach, and the number of a
  // reaped child may already belong to another process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  // The kill comes first because the reader returns only when its read ends, and the directory
  // goes last, once the child is gone.
  if (reader_.joinable()) reader_.join();
  if (ownCwd_) {
    std::error_code ec;
    std::filesystem::remove_all(cwd_, ec);
  }
}

std::vector<std::string> AgentProcess::Lines() const {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

std::vector<std::string> AgentProcess::Texts() const {
  std::vector<std::string> out;
  // The cut goes by length alone: a 25-byte line keeps its last 5 bytes, and one under 20 bytes is
  // kept whole.
  for (const auto& line : Lines()) out.push_back(line.size() >= 20 ? line.substr(20) : line);
  return out;
}

// Counts lines, not occurrences: a line holding the fragment twice adds one.
size_t AgentProcess::Count(const std::string& fragment) const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (const auto& line : lines_)
    if (line.find(fragment) != std::string::npos) n++;
  return n;
}

// Lines that arrived before the call count too. The wait also ends at end of file, so the lines
// are searched once more, under the same lock, to tell a match from a child that ended without
// one.
bool AgentProcess::WaitForLine(const std::string& fragment, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    for (const auto& line : lines_)
      if (line.find(fragment) != std::string::npos) return true;
    return eof_;
  }) && [&] {
    for (const auto& line : lines_)
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }();
}

void AgentProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// The status is kept once the child is reaped, since a second waitpid would fail; later calls
// return it at once. The child is checked before the clock, so a zero timeout still makes one
// check.
std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader collect the last lines.
  std::unique_lock<std::mutex> l(mu_);
  // This wait is separate from timeout and can add up to 5 seconds; the status is returned even if
  // end of file does not come.
  cv_.wait_for(l, std::chrono::seconds(5), [&] { return eof_; });
  return status_;
}

// An entry of extra with an empty value also wins, so a variable can be blanked this way but not
// removed.
std::map<std::string, std::string> AgentEnvironment(const std::string& platformURL, const std::string& modelBaseURL,
                                                    std::map<std::string, std::string> extra) {
  // insert keeps what extra already holds.
  extra.insert({{"PATH", "/usr/bin:/bin"},
                {"TEV_URL", platformURL},
                {"TEV_USERNAME", "agent@tev.test"},
                {"TEV_PASSWORD", kAgentPassword},
                {"OPENAI_API_KEY", kAgentAPIKey},
                {"OPENAI_BASE_URL", modelBaseURL}});
  return extra;
}

}  // namespace tev::testing
