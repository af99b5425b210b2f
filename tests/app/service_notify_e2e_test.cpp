// tev-agent under a service manager: what it tells the notification socket
// through start-up, a resumed session and shutdown, and the journald form of
// its log when its standard error is the journal's stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_process.h"
#include "fake_chat.h"
#include "fake_platform.h"
#include "notify_socket.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

using testing::AgentEnvironment;
using testing::AgentProcess;
using testing::BuildPath;
using testing::ChatReply;
using testing::FakeChat;
using testing::FakePlatform;
using testing::NotifySocket;

class ServiceNotifyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.SetTools(json::parse(R"([{"name":"query","description":"Read data","inputSchema":{"type":"object"}}])"));
    platform.SetResources(json::parse(R"([{"uri":"tev://events/taskCreated","name":"Task created"}])"));
  }

  std::map<std::string, std::string> env() const {
    return AgentEnvironment(platform.URL(), chat.BaseURL(),
                            {{"TEV_MCP_RESUME", "true"}, {"TEV_MCP_RECONNECT_DELAY", "1"}});
  }

  FakePlatform platform;
  FakeChat chat;
};

TEST_F(ServiceNotifyE2ETest, TellsReadinessStatusWatchdogAndStopping) {
  NotifySocket socket;
  chat.Push(ChatReply::Text("pong"));
  auto e = env();
  e["NOTIFY_SOCKET"] = socket.Path();
  e["WATCHDOG_USEC"] = "200000";
  AgentProcess p(BuildPath("tev-agent"), e);
  ASSERT_TRUE(p.WaitForLine("Listening for events.")) << ::testing::PrintToString(p.Texts());
  ASSERT_TRUE(socket.WaitFor("READY=1")) << ::testing::PrintToString(socket.Messages());
  EXPECT_EQ(socket.Count("READY=1\nSTATUS=listening, 0 events queued"), 1u)
      << ::testing::PrintToString(socket.Messages());
  // Start-up said what it was doing before it was ready.
  auto messages = socket.Messages();
  auto ready = std::find_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("READY=1") != std::string::npos; });
  EXPECT_NE(std::find(messages.begin(), ready, "STATUS=connecting"), ready) << ::testing::PrintToString(messages);

  // Pings at half of 200 ms while the loop and the worker are alive.
  ASSERT_TRUE(socket.WaitForCount("WATCHDOG=1", 5, 3s)) << ::testing::PrintToString(socket.Messages());

  platform.EndStream();
  ASSERT_TRUE(socket.WaitFor("STATUS=resuming in ")) << ::testing::PrintToString(socket.Messages());
  ASSERT_TRUE(p.WaitForLine("MCP connection resumed")) << ::testing::PrintToString(p.Texts());
  ASSERT_TRUE(socket.WaitForCount("STATUS=listening, 0 events queued", 2, 5s))
      << ::testing::PrintToString(socket.Messages());

  p.Signal(SIGTERM);
  ASSERT_EQ(p.WaitExit(), 0);
  EXPECT_EQ(socket.Count("STOPPING=1"), 1u) << ::testing::PrintToString(socket.Messages());
  messages = socket.Messages();
  auto stopping = std::find_if(messages.begin(), messages.end(),
                               [](const std::string& m) { return m.find("STOPPING=1") != std::string::npos; });
  // Nothing vouches for the agent once it stops.
  EXPECT_EQ(std::find(stopping, messages.end(), "WATCHDOG=1"), messages.end());
}

TEST_F(ServiceNotifyE2ETest, StatusChangesAreSentAtABoundedRate) {
  NotifySocket socket;
  chat.Push(ChatReply::Text("pong"));
  for (int i = 0; i < 30; i++) chat.Push(ChatReply::Text("Noted."));
  auto e = env();
  e["NOTIFY_SOCKET"] = socket.Path();
  AgentProcess p(BuildPath("tev-agent"), e);
  ASSERT_TRUE(socket.WaitFor("READY=1")) << ::testing::PrintToString(p.Texts());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; i++) platform.SendResourceUpdated("tev://events/taskCreated", "{\"id\":" + std::to_string(i) + "}");
  ASSERT_TRUE(p.WaitForLine("Queued event", 5s));
  std::this_thread::sleep_for(1500ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  size_t statuses = socket.Count("STATUS=") - 1;  // READY's own
  // One a second at most, and one more for the slot already open.
  EXPECT_LE(statuses, static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 2)
      << ::testing::PrintToString(socket.Messages());
  p.Signal(SIGTERM);
  ASSERT_EQ(p.WaitExit(), 0);
}

// Runs the agent with its standard error in a file and JOURNAL_STREAM as given
// (an empty value: the file's own "DEV:INODE"); returns what it wrote.
std::string runWithStderrFile(std::map<std::string, std::string> env, std::optional<std::string> journalStream) {
  char path[] = "/tmp/tev-journal-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "";
  struct stat st {};
  ::fstat(fd, &st);
  if (journalStream) {
    env["JOURNAL_STREAM"] = journalStream->empty() ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                                   : *journalStream;
  }
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = BuildPath("tev-agent");
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  posix_spawn_file_actions_addchdir_np(&fa, "/tmp");
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  if (rc == 0) {
    // The agent fails its start-up at once; a kill bounds a hang.
    for (int i = 0; i < 200; i++) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  return text.str();
}

TEST_F(ServiceNotifyE2ETest, JournalStreamLinesCarryPriorities) {
  auto e = env();
  e["OPENAI_BASE_URL"] = "http://127.0.0.1:1/v1";  // nothing listens there
  e["TEV_LLM_MAX_RETRIES"] = "0";

  std::string journal = runWithStderrFile(e, "");
  EXPECT_NE(journal.find("<6>Testing connectivity to OpenAI API...\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("\n<3>Failed to connect to OpenAI API: "), std::string::npos) << journal;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0) << line;
  }

  // A stream that is not standard error (another inode, or no form at all) leaves the date prefix.
  for (std::string other : {std::string("1:1"), std::string("garbage")}) {
    std::string plain = runWithStderrFile(e, other);
    EXPECT_EQ(plain.find("<6>"), std::string::npos) << plain;
    EXPECT_NE(plain.find(" Testing connectivity to OpenAI API...\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.rfind("20", 0), 0u) << plain;
  }
}

}  // namespace
}  // namespace tev
