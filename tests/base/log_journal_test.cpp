// The journald form of the log: each line's priority, and when standard error
// counts as the journal's stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace tev {
namespace {

TEST(LogPriorityTest, LinesAreClassedByTheirOpening) {
  struct Case {
    const char* text;
    int priority;
  } cases[] = {
      {"Failed to load configuration: TEV_URL is required", 3},
      {"Failed to connect to OpenAI API: timeout", 3},
      {"Error processing event tev://x: model: 500", 3},
      {"Fatal: out of memory", 3},
      {"Reconnection failed: refused. Retrying in 2s...", 3},
      {"Warning: Failed to subscribe to tev://x: denied", 4},
      {"Warning: process stays inspectable: EPERM", 4},
      {"Failed", 6},  // not the form: the word alone, without what failed
      {"Listening for events. Press Ctrl+C to stop.", 6},
      {"Tool call failed: Warning: x", 6},
      {"warning: lower case is not the form", 6},
      {"", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(LogPriority(c.text), c.priority) << c.text;
}

TEST(JournalStreamTest, NamesOnlyTheFileOpenOnTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);

  EXPECT_TRUE(NamesJournalStream(dev + ":" + ino, fds[1]));
  // The other end of the same pipe is the same inode.
  EXPECT_TRUE(NamesJournalStream(dev + ":" + ino, fds[0]));
  for (const std::string& other :
       {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino, ino, dev + ":",
        ":" + ino, dev + ":" + ino + "x", dev + ":-" + ino, std::string(""), std::string("99999999999999999999999:1")}) {
    EXPECT_FALSE(NamesJournalStream(other, fds[1])) << other;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // A closed descriptor names nothing.
  EXPECT_FALSE(NamesJournalStream(dev + ":" + ino, fds[1]));
}

}  // namespace
}  // namespace tev
