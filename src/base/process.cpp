/*
 * Runs child programs over three pipes and cleans up processes that end up as children of this
 * one. A child passes from pipe creation to spawning and then to a waiter thread, which collects
 * its exit status and closes a signal that waiting callers block on. Orphaned descendants take
 * another path: SIGCHLD writes a byte to a pipe, and a thread woken by it scans /proc and reaps.
 * The two paths share a locked set of owned pids, so neither takes the other's exit status. The
 * rest looks up programs, filters the environment and sets process-wide flags.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "base/json.h"

extern char** environ;

namespace tev {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

Error systemError(int err) { return Error(std::strerror(err)); }

// Keeps pipe ends off 0, 1 and 2 (possible when the agent runs with a standard
// stream closed), so the child's dup2 calls cannot clobber one another.
Result<Fd> aboveStdio(int fd) {
  // Takes ownership at once: when the descriptor is moved or the move fails, the low original is
  // closed on return.
  Fd owned(fd);
  if (fd > 2) return owned;
  // F_DUPFD_CLOEXEC picks the lowest free number from 3 up and keeps close-on-exec. If pipe2 gave
  // 0 and 4, the 0 becomes, say, 5 and the 4 stays.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return systemError(errno);
  return Fd(moved);
}

Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError(errno);
  // Both ends are owned before either is moved, so a failure on one closes the other too. The
  // output parameters are assigned last and stay untouched on error.
  Fd r(fds[0]), w(fds[1]);
  auto r2 = aboveStdio(r.release());
  if (!r2) return r2.error();
  auto w2 = aboveStdio(w.release());
  if (!w2) return w2.error();
  readEnd = std::move(*r2);
  writeEnd = std::move(*w2);
  return OK();
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // Directories usually carry execute bits as well, hence the regular file test. stat follows
  // symbolic links, so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The children a ChildProcess waits for. The reaper leaves these alone and reaps
// every other child; the lock also keeps a pid from being reaped (and reused)
// while it is signalled or entered here.
std::mutex ownedMu;
std::set<pid_t> owned;

// This process's children, from the parent field of every process's stat line.
std::vector<pid_t> ourChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not a plain number: "self" parses as 0, and trailing text leaves end
    // before the terminator.
    if (pid <= 0 || *end != 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    // A process may vanish between the directory listing and this open or the read below; it is
    // then simply left out.
    if (!fd) continue;
    char buf[512];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = 0;
    // "pid (name) state ppid ...": the name may hold anything, so parse after its last ")".
    const char* close = std::strrchr(buf, ')');
    char state;
    long ppid;
    // For "42 (a) b) S 7 ..." the text after the last ")" is " S 7 ...", which gives state S and
    // parent 7.
    if (close && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Reaps the children no ChildProcess owns; returns those still running. Call under ownedMu.
std::vector<pid_t> reapOrphansLocked() {
  std::vector<pid_t> running;
  for (pid_t pid : ourChildren()) {
    if (owned.count(pid)) continue;
    int status;
    // With WNOHANG, 0 means the child exists but has not ended. A positive result has just reaped
    // it, and an error leaves nothing to wait for, so neither is listed.
    if (::waitpid(pid, &status, WNOHANG) == 0) running.push_back(pid);
  }
  return running;
}

// A global because a signal handler receives no context pointer. It is set before the handler is
// installed.
int childSignalPipe = -1;  // the write end, for the handler

void onChildSignal(int) {
  // The handler can interrupt code that is about to read errno, so write's effect on it is undone.
  // A full pipe makes the write fail harmlessly, since a wakeup is already pending.
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(childSignalPipe, &b, 1);
  errno = saved;
}

void setChildSignal(void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes many interrupted system calls in unrelated threads; SA_NOCLDSTOP suppresses
  // the signal for children that merely stop or continue.
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
}

}  // namespace

Result<std::string> LookPath(const std::string& command, const std::string& path) {
  if (command.find('/') != std::string::npos) return command;
  size_t start = 0;
  // The <= lets a trailing colon yield one last empty entry, which means the current directory.
  // For "/bin:" the passes see "/bin" at 0 and an empty entry at 5, then start is 6 and the loop
  // ends.
  while (start <= path.size() && !path.empty()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    std::string candidate;
    candidate.append(dir.empty() ? std::string_view(".") : dir).append("/").append(command);
    if (!command.empty() && isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  std::string text = "exec: ";
  AppendJSONString(text, command);
  text.append(": executable file not found in $PATH");
  return Error(std::move(text));
}

ChildProcess::~ChildProcess() {
  // The waiter exists only after a successful Spawn. It uses this object's members, so it must be
  // joined before they are destroyed; killing first keeps the join from waiting on a child that
  // would run on.
  if (waiter_.joinable()) {
    Kill();
    waiter_.join();
  }
}

Status ChildProcess::MakePipes() {
  Status st = makePipe(childIn_, in_);
  if (!st) return st.error().Wrap("failed to get stdin pipe");
  st = makePipe(out_, childOut_);
  if (!st) return st.error().Wrap("failed to get stdout pipe");
  st = makePipe(err_, childErr_);
  if (!st) return st.error().Wrap("failed to get stderr pipe");
  // Only our end: the child reads its input the ordinary way.
  int flags = ::fcntl(in_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return systemError(errno).Wrap("failed to get stdin pipe");
  return OK();
}

Status ChildProcess::Spawn(const ChildSpec& spec) {
  // Runs on each return path. The child's ends are closed even on success: if we kept a copy of
  // its stdout write end, our reads would not see end of file after the child exits.
  struct CloseOnFailure {
    ChildProcess* p;
    bool armed = true;
    ~CloseOnFailure() {
      p->childIn_.reset();
      p->childOut_.reset();
      p->childErr_.reset();
      if (armed) {
        p->in_.reset();
        p->out_.reset();
        p->err_.reset();
      }
    }
  } guard{this};

  if (!childIn_ || !childOut_ || !childErr_) return Error("pipes not created");
  const char* ourPath = std::getenv("PATH");
  auto program = LookPath(spec.command, ourPath ? ourPath : "");
  if (!program) return program.error();

  std::vector<char*> argv;
  // argv and envp hold pointers into spec's strings, not copies, so spec must stay unchanged until
  // posix_spawn returns. argv[0] is the command as given, not the path that was found.
  argv.push_back(const_cast<char*>(spec.command.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  FileActions fa;
  // The dup2 actions must come before the close from 3 up, which would otherwise close the pipe
  // ends first. The copies on 0, 1 and 2 do not inherit close-on-exec, so they survive into the
  // program.
  posix_spawn_file_actions_adddup2(&fa.fa, childIn_.get(), 0);
  posix_spawn_file_actions_adddup2(&fa.fa, childOut_.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, childErr_.get(), 2);
  // Our own descriptors are close-on-exec already; this also covers those that
  // libraries opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);

  // The child starts with no blocked signal (the agent's threads may block some
  // for their signal task) and with SIGPIPE at its default, which an ignored
  // disposition would otherwise carry across exec.
  SpawnAttr attr;
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &pipe);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  {
    // Spawning and recording happen under one lock. Otherwise a child that exits at once could be
    // taken for an orphan and reaped before its pid is in the set, and its status would be lost.
    std::lock_guard<std::mutex> lock(ownedMu);
    int rc = ::posix_spawn(&pid, program->c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) return Error("exec " + *program + ": " + std::strerror(rc));
    owned.insert(pid);
  }
  guard.armed = false;
  // Set before the waiter starts, because reap reads it without a lock.
  pid_ = pid;
  waiter_ = std::thread([this] { reap(); });
  return OK();
}

void ChildProcess::reap() {
  // Wait without reaping first: while the child is a zombie its pid cannot be
  // reused, so Kill (under mu_) is safe until exited_ is set.
  siginfo_t info;
  int rc;
  do {
    info.si_pid = 0;
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  {
    // Lock order is ownedMu, then mu_. Marking the exit, reaping and dropping the pid form one
    // step, so neither a signal nor an orphan scan can come between them and hit a reused pid.
    std::lock_guard<std::mutex> owners(ownedMu);
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
    // If the wait failed there is no status to collect, and status_ keeps its initial 0.
    if (rc == 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    owned.erase(pid_);
  }
  // Closed after both locks are released, because Close runs callbacks, and one that calls
  // WaitStatus or Kill would deadlock on mu_. Closing last also means that woken waiters find
  // status_ filled in.
  reaped_.Close();
}

bool ChildProcess::WaitFor(std::chrono::nanoseconds timeout) const {
  // A child that was never started counts as finished; its signal would never close, and waiting
  // on it would run out the timeout.
  if (pid_ < 0) return true;
  return reaped_.WaitFor(timeout);
}

void ChildProcess::Wait() const {
  if (pid_ >= 0) reaped_.Wait();
}

bool ChildProcess::Exited() const { return pid_ < 0 || reaped_.IsClosed(); }

int ChildProcess::WaitStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

void ChildProcess::Kill() { sendSignal(SIGKILL); }

void ChildProcess::Terminate() { sendSignal(SIGTERM); }

void ChildProcess::sendSignal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  // The pid_ check matters: kill with -1, the value before Spawn, would address every process we
  // may signal.
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

namespace {
// Guards what exists once per process: the SIGCHLD handler, its pipe and the subreaper flag.
std::atomic<bool> reaperRuns{false};
}  // namespace

Status DescendantReaper::Start() {
  if (started_) return Error("already started");
  if (reaperRuns.exchange(true)) return Error("a descendant reaper runs already");
  // Gives the claim back on each early error return, so a later Start can try again.
  struct Undo {
    bool armed = true;
    ~Undo() {
      if (armed) reaperRuns.store(false);
    }
  } undo;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError(errno);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  // The handler must never block; one byte waiting is as good as many.
  if (::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) return systemError(errno);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return systemError(errno).Wrap("child subreaper");
  wakeRead_ = std::move(readEnd);
  // The pipe must be in place before the handler is installed, or an early SIGCHLD would write to
  // descriptor -1 and its wakeup would be lost.
  childSignalPipe = writeEnd.release();
  setChildSignal(onChildSignal);
  started_ = true;
  undo.armed = false;
  thread_ = std::thread([this] { run(); });
  return OK();
}

DescendantReaper::~DescendantReaper() {
  if (!started_) return;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Teardown order matters: the handler goes first so new signals stop using the pipe, then the
  // flag is set before the byte that wakes the thread, and the pipe is closed after the join.
  setChildSignal(SIG_DFL);
  stopping_.store(true);
  char b = 0;
  [[maybe_unused]] ssize_t n = ::write(childSignalPipe, &b, 1);
  thread_.join();
  ::close(childSignalPipe);
  childSignalPipe = -1;
  reaperRuns.store(false);
}

void DescendantReaper::run() {
  char buf[64];
  for (;;) {
    // One read may swallow many wakeups. That loses nothing, because each pass scans all children
    // instead of counting signals.
    ssize_t n = ::read(wakeRead_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || stopping_.load()) return;
    std::lock_guard<std::mutex> lock(ownedMu);
    (void)reapOrphansLocked();
  }
}

size_t DescendantReaper::StopAll(std::chrono::nanoseconds grace) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + grace;
  // With the default grace of 1 s, SIGTERM goes out from the start, SIGKILL from 1 s, and the loop
  // gives up at 2 s.
  const auto giveUp = deadline + kKillWait;
  std::set<pid_t> signalled;
  for (;;) {
    std::vector<Fd> exits;
    std::vector<pollfd> fds;
    {
      std::lock_guard<std::mutex> lock(ownedMu);
      // Each round lists the children afresh, so processes adopted since the last round, when
      // their parent died, are found here.
      std::vector<pid_t> running = reapOrphansLocked();
      const auto now = Clock::now();
      if (running.empty() || now >= giveUp) break;
      const bool late = now >= deadline;
      for (pid_t pid : running) {
        // SIGTERM goes to a pid once, on first sight, while SIGKILL is repeated each round after
        // the deadline. The set's size is also the return value.
        bool first = signalled.insert(pid).second;
        if (late) {
          ::kill(pid, SIGKILL);
        } else if (first) {
          ::kill(pid, SIGTERM);
        }
        // A process descriptor becomes readable when its process ends, so poll can wait for
        // several at once. It is opened under the lock, while the pid cannot be reaped and reused.
        Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (fd) {
          fds.push_back({fd.get(), POLLIN, 0});
          // Keeps the descriptor open until the poll below is over; fds holds just the number.
          exits.push_back(std::move(fd));
        }
      }
    }
    // Until one of them ends (its own children are adopted then), or the next step is due.
    const auto now = Clock::now();
    // Rounding up matters here: 0.4 ms left becomes 1 ms, where rounding down would give 0 and
    // spin until the deadline.
    const auto until = now < deadline ? deadline : giveUp;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // Without process descriptors (an old kernel) look again shortly.
    if (fds.empty()) left = std::min<long long>(left, 10);
    while (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0))) < 0 && errno == EINTR) {
    }
  }
  return signalled.size();
}

std::string DescribeExit(int waitStatus) {
  // On Linux a wait status of 9 reads "killed by signal 9" and 256 reads "exited with status 1".
  if (WIFSIGNALED(waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
}

std::vector<std::string> CurrentEnvironment(const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry(*e);
    // Names are compared whole, so dropping "PATH" keeps "PATHEXT=...". An entry without "=" is
    // taken as a name in full.
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    out.emplace_back(entry);
  }
  return out;
}

bool InheritedByDefault(std::string_view name) {
  static constexpr std::string_view kNames[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM",
                                                "USER", "LANG",    "TZ",   "TMPDIR"};
  if (name.substr(0, 3) == "LC_") return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::vector<std::string> DefaultChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry(*e);
    if (InheritedByDefault(entry.substr(0, entry.find('=')))) out.emplace_back(entry);
  }
  return out;
}

void IgnoreBrokenPipe() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  // An ignored signal stays ignored across exec, which is why Spawn puts SIGPIPE back to its
  // default for the child.
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Status ForbidInspection() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Error(std::string("prctl: ") + std::strerror(errno));
  return OK();
}

}  // namespace tev
