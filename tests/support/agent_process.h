// Runs a program (normally build/tev-agent) as a child for black-box tests: its
// standard error is collected line by line; it is always stopped and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tev::testing {

class AgentProcess {
 public:
  // env replaces the whole environment; cwd empty means a fresh temporary directory.
  AgentProcess(const std::string& program, const std::map<std::string, std::string>& env,
               const std::string& cwd = "", const std::vector<std::string>& args = {});
  ~AgentProcess();

  pid_t pid() const { return pid_; }
  // Lines of standard error so far, date prefix included.
  std::vector<std::string> Lines() const;
  // The same without the 20-byte "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> Texts() const;
  bool WaitForLine(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t Count(const std::string& fragment) const;
  void Signal(int sig);
  // The exit status, or nullopt when it did not end in time.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& cwd() const { return cwd_; }

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  std::string cwd_;
  bool ownCwd_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::optional<int> status_;
  std::thread reader_;
};

// A program run to its end: its exit status (nullopt when it was killed at the
// time-out) and everything it wrote on standard output and standard error.
struct ProgramOutput {
  std::optional<int> status;
  std::string out;
  std::string err;
};
ProgramOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10), const std::string& cwd = "/");

// The path of a built program.
std::string BuildPath(const std::string& name);

// The login and key an agent under test is given, for tests that look for them.
inline constexpr const char* kAgentPassword = "pw-secret-1";
inline constexpr const char* kAgentAPIKey = "sk-test-key";

// The whole environment of an agent run against a fake platform and model
// service: PATH, the platform's URL and account, the model's key and base URL,
// and extra on top (a key of extra wins).
std::map<std::string, std::string> AgentEnvironment(const std::string& platformURL, const std::string& modelBaseURL,
                                                    std::map<std::string, std::string> extra = {});

}  // namespace tev::testing
