/*
 * Runs PATH lookup, environment filtering, child processes and the descendant reaper against real
 * programs and a temporary directory. Most child tests go through spawn(), whose result owns the
 * child, so a test that returns early still destroys it. gone() then asks the kernel about the
 * pid, which checks the class under test from outside. For descendants the test never started
 * itself, readPids() collects the ids that a shell script prints on the child's stdout. The
 * working directory, environment variables and SIGPIPE action changed here belong to the whole
 * process, so these tests must not run in parallel threads.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace tev {
namespace {

const std::string kFake = TEV_BUILD_DIR "/fake_mcp_server";

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still holds its pid, so
// this turns true only once the process has been reaped, not when it merely exits.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "process_XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable string. On failure path_ stays
    // empty, which a test can check and which keeps the destructor from running rm.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  // The directory part of rel must exist already. The mode is set by chmod because a file made by
  // ofstream gets its permissions from the umask and has no execute bit.
  std::string file(const std::string& rel, mode_t mode) const {
    std::string p = path_ + "/" + rel;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

TEST(LookPathTest, FindsTheFirstExecutableFile) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  for (const char* d : {"/plain", "/dir", "/exec", "/later"}) ASSERT_EQ(::mkdir((t.path() + d).c_str(), 0755), 0);
  t.file("plain/prog", 0644);                                  // not executable
  ASSERT_EQ(::mkdir((t.path() + "/dir/prog").c_str(), 0755), 0);  // a directory
  std::string found = t.file("exec/prog", 0755);
  t.file("later/prog", 0755);
  std::string p = t.path();

  struct Case {
    const char* name;
    std::string command, path, want;
  } cases[] = {
      {"skips non-executable files and directories", "prog", p + "/plain:" + p + "/dir:" + p + "/exec:" + p + "/later",
       found},
      {"an empty entry is the working directory", "prog", p + "/plain::" + p + "/exec", "./prog"},
      {"a slash means a path, searched nowhere", "exec/prog", p + "/later", "exec/prog"},
      {"absolute path as given", "/no/such/prog", p + "/exec", "/no/such/prog"},
      {"not found", "prog", p + "/plain:" + p + "/dir", "exec: \"prog\": executable file not found in $PATH"},
      {"empty PATH", "prog", "", "exec: \"prog\": executable file not found in $PATH"},
      {"empty command", "", p + "/exec", "exec: \"\": executable file not found in $PATH"},
  };
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // This directory holds an executable prog, so the empty entry in "plain::exec" yields "./prog"
  // before the later entry can match. It also gives the empty PATH case its point: prog is here,
  // yet a wholly empty PATH must not find it.
  ASSERT_EQ(::chdir((p + "/exec").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookPath(c.command, c.path);
    // want holds either the path or the error message, so one column serves both outcomes. EXPECT
    // lets the loop run on after a mismatch, and the old working directory is still restored
    // below.
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
  }
  ASSERT_EQ(::chdir(old), 0);
}

TEST(CurrentEnvironmentTest, DropsExactlyTheNamedVariables) {
  ::setenv("TEV_PROC_TEST_SECRET", "s", 1);
  ::setenv("TEV_PROC_TEST_SECRET_NOT", "kept", 1);
  ::setenv("TEV_PROC_TEST_OTHER", "a=b", 1);
  // The dropped name is a prefix of TEV_PROC_TEST_SECRET_NOT, so comparing prefixes instead of
  // whole names would lose that one too.
  auto env = CurrentEnvironment({"TEV_PROC_TEST_SECRET"});
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_FALSE(has("TEV_PROC_TEST_SECRET=s"));
  EXPECT_TRUE(has("TEV_PROC_TEST_SECRET_NOT=kept"));
  EXPECT_TRUE(has("TEV_PROC_TEST_OTHER=a=b"));
  EXPECT_EQ(CurrentEnvironment().size(), env.size() + 1) << "only the one entry dropped";
  ::unsetenv("TEV_PROC_TEST_SECRET");
  ::unsetenv("TEV_PROC_TEST_SECRET_NOT");
  ::unsetenv("TEV_PROC_TEST_OTHER");
}

TEST(DefaultChildEnvironmentTest, KeepsOnlyTheAllowList) {
  // Names match whole and by case, except that "LC_" works as a prefix: "LC_" alone passes, while
  // "LC", "LANGUAGE" and "lc_all" do not.
  struct Case {
    const char* name;
    bool inherited;
  } cases[] = {
      {"HOME", true},     {"LOGNAME", true},  {"PATH", true},      {"SHELL", true},
      {"TERM", true},     {"USER", true},     {"LANG", true},      {"LC_ALL", true},
      {"LC_CTYPE", true}, {"TZ", true},       {"TMPDIR", true},    {"LC_", true},
      {"TEV_PASSWORD", false}, {"OPENAI_API_KEY", false}, {"AWS_SECRET_ACCESS_KEY", false},
      {"DOCS_API_TOKEN", false}, {"PATHS", false}, {"HOME2", false}, {"LC", false},
      {"LANGUAGE", false}, {"lc_all", false}, {"path", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InheritedByDefault(c.name), c.inherited) << c.name;

  ::setenv("LC_TEV_TEST", "x=y", 1);
  ::setenv("TEV_PROC_TEST_TOKEN", "t", 1);
  auto env = DefaultChildEnvironment();
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("LC_TEV_TEST=x=y")) << "the value whole, after its first '='";
  EXPECT_FALSE(has("TEV_PROC_TEST_TOKEN=t"));
  if (const char* path = std::getenv("PATH")) {
    EXPECT_TRUE(has(std::string("PATH=") + path));
  }
  // Checks the reverse direction: whatever the test's own environment holds, no entry gets through
  // that the predicate would refuse.
  for (const auto& e : env) EXPECT_TRUE(InheritedByDefault(e.substr(0, e.find('=')))) << e;
  ::unsetenv("LC_TEV_TEST");
  ::unsetenv("TEV_PROC_TEST_TOKEN");
}

// The pipes have to exist before Spawn, which connects the child to them. A failure in either step
// comes back as the error, and the unique_ptr disposes of the ChildProcess.
Result<std::unique_ptr<ChildProcess>> spawn(const std::string& command, std::vector<std::string> args) {
  auto child = std::make_unique<ChildProcess>();
  Status st = child->MakePipes();
  if (st) st = child->Spawn(ChildSpec{command, std::move(args), CurrentEnvironment()});
  if (!st) return st.error();
  return child;
}

TEST(ChildProcessTest, ReportsTheExitStatus) {
  auto child = spawn("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_TRUE((*child)->WaitFor(10s));
  EXPECT_TRUE((*child)->Exited());
  // This is the raw wait status, so it needs the W macros: "exit 3" gives WIFEXITED true and
  // WEXITSTATUS 3.
  int status = (*child)->WaitStatus();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(gone((*child)->pid())) << "reaped as soon as it exited";
}

TEST(ChildProcessTest, KillEndsAChildThatWouldRunOn) {
  auto child = spawn(kFake, {"--ignore-stdin-eof"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  (*child)->Stdin().reset();
  // The child has been told to ignore end of file on stdin, so it is still running after 50ms. Its
  // later death can then only come from the signal.
  EXPECT_FALSE((*child)->WaitFor(50ms));
  EXPECT_FALSE((*child)->Exited());
  (*child)->Kill();
  ASSERT_TRUE((*child)->WaitFor(10s));
  int status = (*child)->WaitStatus();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  (*child)->Kill();  // after the exit: nothing, and no signal to a reused pid
  EXPECT_TRUE(gone((*child)->pid()));
}

TEST(ChildProcessTest, TerminateSendsSIGTERM) {
  auto child = spawn(kFake, {"--ignore-stdin-eof"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  (*child)->Stdin().reset();
  EXPECT_FALSE((*child)->WaitFor(50ms));
  (*child)->Terminate();
  ASSERT_TRUE((*child)->WaitFor(10s));
  int status = (*child)->WaitStatus();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  (*child)->Terminate();  // after the exit: nothing
  EXPECT_TRUE(gone((*child)->pid()));
}

TEST(ChildProcessTest, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto child = spawn(kFake, {"--ignore-stdin-eof"});
    ASSERT_TRUE(child.ok()) << child.error().message();
    // Copied out because the ChildProcess is destroyed at the end of this block.
    pid = (*child)->pid();
    ASSERT_FALSE(gone(pid));
  }
  // There is no retry loop here: the kill and the reaping must both be complete when the
  // destructor returns.
  EXPECT_TRUE(gone(pid));
}

TEST(ChildProcessTest, SpawnFailureClosesThePipes) {
  ChildProcess child;
  ASSERT_TRUE(child.MakePipes().ok());
  // The failed exec is reported by Spawn itself, with the system's error text, and not as a child
  // that starts and exits with a code.
  Status st = child.Spawn(ChildSpec{"/no/such/program", {}, {}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exec /no/such/program: No such file or directory");
  EXPECT_FALSE(child.Stdin());
  EXPECT_FALSE(child.Stdout());
  EXPECT_FALSE(child.Stderr());
  EXPECT_TRUE(child.WaitFor(0s)) << "no child, nothing to wait for";
}

// A broken pipe must be an error value, never the end of the process.
TEST(ChildProcessTest, WriteToAnExitedChildFailsWithEPIPE) {
  ::signal(SIGPIPE, SIG_DFL);
  // The default action was restored just before, so an ignored SIGPIPE inherited from the test
  // runner cannot hide a call that does nothing.
  IgnoreBrokenPipe();
  auto child = spawn(kFake, {"--exit-at-once"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_TRUE((*child)->WaitFor(10s));
  // The wait above matters: while the child still held the read end, two bytes would fit in the
  // pipe buffer and the write would succeed.
  ssize_t n = ::write((*child)->Stdin().get(), "x\n", 2);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EPIPE);
}

// Reads n process ids, one a line, from fd (within a few seconds).
std::vector<pid_t> readPids(int fd, size_t n) {
  std::vector<pid_t> pids;
  std::string buf;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (pids.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The short poll lets the loop look at its deadline again when nothing arrives. On a timeout
    // or end of file fewer than n pids come back, so callers check the size.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    buf.append(chunk, static_cast<size_t>(got));
    size_t nl;
    // A read may stop in the middle of a line or bring several: "12\n34" yields 12 and leaves "34"
    // in buf for the next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::atoi(buf.substr(0, nl).c_str())));
      buf.erase(0, nl + 1);
    }
  }
  return pids;
}

// A child that starts descendants and exits leaves them to the reaper, which
// ends them at StopAll: SIGTERM, or SIGKILL after the grace period for those
// that ignore it, down to the descendants of descendants.
TEST(DescendantReaperTest, StopAllEndsAndReapsWhatChildrenLeaveBehind) {
  // In the second script the sleep inherits the ignored SIGTERM from its subshell, and "wait"
  // keeps that subshell alive, so both pids survive the first signal.
  struct Case {
    const char* name;
    std::string script;  // prints the pids it leaves behind, one a line
    size_t left;
    bool ignoresTerm;
  } cases[] = {
      {"a grandchild", "sleep 30 >/dev/null 2>&1 & echo $!", 1, false},
      {"a grandchild that ignores SIGTERM, with a child of its own",
       "(trap '' TERM; sleep 30 >/dev/null 2>&1 & echo $!; wait) & echo $!", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DescendantReaper reaper;
    ASSERT_TRUE(reaper.Start().ok());
    // The refused second reaper is destroyed right here, and the checks below show that the first
    // one still works.
    EXPECT_EQ(DescendantReaper().Start().error().message(), "a descendant reaper runs already");
    auto child = spawn("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child.ok()) << child.error().message();
    std::vector<pid_t> left = readPids((*child)->Stdout().get(), c.left);
    ASSERT_EQ(left.size(), c.left);
    ASSERT_TRUE((*child)->WaitFor(10s));
    for (pid_t pid : left) ASSERT_FALSE(gone(pid)) << pid << " runs on after its parent";

    const auto grace = 1s;  // long enough that a loaded machine ends a TERM-abiding child well within it
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(reaper.StopAll(grace), c.left);
    auto elapsed = std::chrono::steady_clock::now() - started;
    for (pid_t pid : left) EXPECT_TRUE(gone(pid)) << pid << " stopped and reaped";
    // With SIGTERM ignored, nothing ends before SIGKILL, so StopAll takes at least the full
    // second. Otherwise it must return as soon as the last descendant is gone, not sit out the
    // grace period.
    if (c.ignoresTerm) {
      EXPECT_GE(elapsed, grace);
    } else {
      EXPECT_LT(elapsed, grace);
    }
    EXPECT_LT(elapsed, grace + DescendantReaper::kKillWait);
    EXPECT_EQ(reaper.StopAll(grace), 0u) << "nothing is left";
  }
}

// An adopted orphan that exits is reaped at once, not left a zombie until
// shutdown; a ChildProcess still gets its own child's status.
TEST(DescendantReaperTest, ReapsOrphansAsTheyExitAndLeavesOwnedChildrenAlone) {
  DescendantReaper reaper;
  ASSERT_TRUE(reaper.Start().ok());
  auto child = spawn("/bin/sh", {"-c", "sleep 0.2 >/dev/null 2>&1 & echo $!; exit 3"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::vector<pid_t> left = readPids((*child)->Stdout().get(), 1);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE((*child)->WaitFor(10s));
  // Had the reaper collected this child as well, its exit code 3 would be lost to the
  // ChildProcess.
  int status = (*child)->WaitStatus();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The orphan sleeps for about 0.2s after its parent has gone, so its end is polled for. StopAll
  // is not called, which leaves the reaping to the running reaper.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!gone(left[0]) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(left[0])) << "reaped when it exited";
}

}  // namespace
}  // namespace tev
