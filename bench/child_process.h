// A child process under measurement, what it costs from /proc, and the
// directory a run keeps its files in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

using namespace std::chrono_literals;

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& log) {
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { Stop(); }
  // SIGTERM, and SIGKILL if it has not gone 5 s later; returns once it has.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    pid_t pid = pid_;
    pid_ = -1;
    for (int i = 0; i < 500; i++) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  // User and system CPU time of all its threads so far.
  double CPUSeconds() const {
    auto [user, system] = UserSystemSeconds();
    return user + system;
  }
  std::pair<double, double> UserSystemSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos) return {0, 0};
    std::istringstream in(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return {utime / double(sysconf(_SC_CLK_TCK)), stime / double(sysconf(_SC_CLK_TCK))};
  }
  // A line of /proc/PID/status in kB ("VmRSS", "VmHWM").
  long StatusKB(const std::string& key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
  }
  void ResetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  pid_t pid_ = -1;
};

// A directory of its own for one run, removed with everything in it when its
// section ends: a burst's log alone is 16 MB. TEV_BENCH_KEEP=1 keeps it to look
// into afterwards, and says where it is.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tev-bench-XXXXXX";
    if (char* d = mkdtemp(tmpl)) {
      path_ = d;
      owned_ = true;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!owned_) return;
    const char* keep = std::getenv("TEV_BENCH_KEEP");
    if (keep && std::string(keep) == "1") {
      std::fprintf(stderr, "tev-bench: kept %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "tev-bench: could not remove %s: %s\n", path_.c_str(), ec.message().c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_ = "/tmp";  // where a run goes when no directory can be made
  bool owned_ = false;
};

}  // namespace bench
