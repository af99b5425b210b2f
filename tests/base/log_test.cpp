/*
 * Checks that one log call gives one bounded, printable line without secrets, and that batches and
 * holds pass on whole lines in a known order. The first tests compare what FormatLogText returns;
 * later ones put a pipe or an unlinked file in place of standard error and look at the bytes that
 * arrive. The secret list, the sink and an open batch are shared by the process, so the fixture
 * clears the secrets after each test and the one test that sets a sink removes it again.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tev {
namespace {

// What a line's text may hold once the date prefix and the line feed are counted.
constexpr size_t kTextRoom = kMaxLogLineSize - 21;

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearLogSecrets(); }
};

TEST_F(LogTest, OneCallIsOneLine) {
  struct Case {
    std::string text, want;
  };
  // A single final line feed is dropped: of two, the first is escaped, and of a closing carriage
  // return and line feed the return is. The nul case states its length because a string built from
  // the bare literal would stop at the nul.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"", ""},
      {"ends in a line feed\n", "ends in a line feed"},
      {"\n", ""},
      {"two line feeds\n\n", "two line feeds\\n"},
      {"Received event from tev://x\n2026/12/20 14:03:11 Forged", "Received event from tev://x\\n2026/12/20 14:03:11 Forged"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"crlf at the end\r\n", "crlf at the end\\r"},
      {"a\ttab stays", "a\ttab stays"},
      {"escape \x1b[31mred", "escape \\x1b[31mred"},
      {std::string("nul \0 byte", 10), "nul \\x00 byte"},
      {"delete \x7f", "delete \\x7f"},
      {"bell \a and \x1f", "bell \\x07 and \\x1f"},
      {"\xE2\x9C\x93 UTF-8 stays", "\xE2\x9C\x93 UTF-8 stays"},
      {"a backslash \\n stays as it is", "a backslash \\n stays as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatLogText(c.text), c.want);
  }
}

// The scan for bytes to escape looks at 16 at a time: each such byte at every
// place in and around a block, in texts of every length up to three blocks,
// must be found, with none after it left out, and the bytes next to them in
// value (the tab among them) left as they are.
TEST_F(LogTest, EveryByteToEscapeIsFoundAtEveryPlaceOfABlock) {
  // A plain byte-by-byte model of the escaping, independent of the block scan. It does not drop a
  // final line feed, so the caller removes that before asking for the expected text.
  auto reference = [](std::string_view text) {
    std::string out;
    // The byte has to be unsigned: as a signed char, 0x80 and 0xc3 would be negative, fall below
    // 0x20 and be escaped.
    for (unsigned char c : text) {
      char buf[8];
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  };
  const std::string specials = std::string("\n\r\x1b\x00\x1f\x7f", 6);
  // The literal is split before ab because those letters are hex digits and would be read as part
  // of the escape in front of them.
  const std::string plain = std::string("\t\x20\x7e\x80\xc3\xa9" "ab", 8);
  for (size_t len = 1; len <= 48; len++) {
    for (size_t at = 0; at < len; at++) {
      for (char special : specials) {
        std::string text;
        for (size_t i = 0; i < len; i++) text.push_back(plain[i % plain.size()]);
        text[at] = special;
        if (at + 5 < len) text[at + 5] = '\x01';  // a second one further on
        // A line feed at the very end is the line's own and is dropped.
        std::string want = reference(text.back() == '\n' ? text.substr(0, text.size() - 1) : text);
        ASSERT_EQ(FormatLogText(text), want) << "length " << len << ", escape at " << at;
      }
    }
  }
}

TEST_F(LogTest, LongLinesAreCutAtTheCap) {
  // At the limit the text stays whole; one byte more and it is cut, marker included.
  EXPECT_EQ(FormatLogText(std::string(kTextRoom, 'a')), std::string(kTextRoom, 'a'));
  std::string over(kTextRoom + 1, 'a');
  std::string cut = FormatLogText(over);
  // The marker states the size of the whole text and takes its place from the same room: with a
  // five-digit size it is 17 bytes long, so kTextRoom - 17 letters remain.
  std::string marker = "... (" + std::to_string(over.size()) + " bytes)";
  EXPECT_EQ(cut.size(), kTextRoom);
  EXPECT_EQ(cut, std::string(kTextRoom - marker.size(), 'a') + marker);

  // Escaping that fills the line exactly, and one escape more.
  const size_t escapes = kTextRoom / 4;
  // Each input byte grows to four, so the limit applies to the escaped length: one byte more than
  // this is cut, though the input itself is far below the cap.
  std::string whole = FormatLogText(std::string(escapes, '\x01'));
  EXPECT_EQ(whole.size(), escapes * 4);
  EXPECT_EQ(whole.substr(whole.size() - 4), "\\x01");
  std::string cutEscapes = FormatLogText(std::string(escapes + 1, '\x01'));
  EXPECT_LE(cutEscapes.size(), kTextRoom);
  EXPECT_EQ(cutEscapes.substr(cutEscapes.size() - 21), "\\x01... (16379 bytes)");

  std::string huge(50 << 20, 'b');
  EXPECT_EQ(FormatLogText(huge), std::string(kTextRoom - 20, 'b') + "... (52428800 bytes)");
}

TEST_F(LogTest, TheCutSplitsNeitherACharacterNorAnEscape) {
  struct Case {
    const char* name;
    std::string unit;      // repeated to fill more than a line
    std::string expected;  // what the kept part is made of
  };
  const std::vector<Case> cases = {
      {"two-byte characters", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte characters", "\xE2\x9C\x93", "\xE2\x9C\x93"},
      {"escaped control bytes", "\x01", "\\x01"},
      {"escaped line feeds", "\n", "\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    while (text.size() <= kMaxLogLineSize) text += c.unit;
    std::string cut = FormatLogText(text);
    ASSERT_LE(cut.size(), kTextRoom);
    // The size in the marker is that of the raw input. In the line feed case it includes the final
    // line feed, although that one is dropped from the text.
    std::string marker = "... (" + std::to_string(text.size()) + " bytes)";
    ASSERT_GE(cut.size(), marker.size());
    ASSERT_EQ(cut.substr(cut.size() - marker.size()), marker);
    std::string kept = cut.substr(0, cut.size() - marker.size());
    // A unit cut in two would leave a remainder. The loop below then compares the units
    // themselves, since the right length alone would not show a damaged character.
    ASSERT_EQ(kept.size() % c.expected.size(), 0u);
    for (size_t i = 0; i < kept.size(); i += c.expected.size()) ASSERT_EQ(kept.substr(i, c.expected.size()), c.expected);
    // No more than one unit short of the room left for the marker.
    EXPECT_GT(kept.size() + c.expected.size(), kTextRoom - marker.size());
  }
}

TEST_F(LogTest, RedactsEverySecret) {
  AddLogSecret("pw-secret-1");
  AddLogSecret("sk-key");
  // With a quote, a backslash and a line feed in it, this value has a JSON form that differs from
  // the raw one, and both must be recognised.
  AddLogSecret("a\"b\\c\nd");
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"no secret here", "no secret here"},
      {"login failed: invalid password pw-secret-1 for a@b", "login failed: invalid password [REDACTED] for a@b"},
      {"pw-secret-1", "[REDACTED]"},
      {"pw-secret-1pw-secret-1 sk-key", "[REDACTED][REDACTED] [REDACTED]"},
      {"pw-secret-", "pw-secret-"},
      // Raw (redacted before the line feed is escaped) and JSON-escaped.
      {"raw a\"b\\c\nd", "raw [REDACTED]"},
      {R"(body {"password":"a\"b\\c\nd"})", R"(body {"password":"[REDACTED]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatLogText(c.text), c.want);
  }
}

// The shorter secret is a prefix of the longer and is added first, so the order of adding must not
// decide the match. Replacing token first would leave [REDACTED]-with-suffix.
TEST_F(LogTest, ALongerSecretIsRedactedWhole) {
  AddLogSecret("token");
  AddLogSecret("token-with-suffix");
  EXPECT_EQ(FormatLogText("token-with-suffix and token"), "[REDACTED] and [REDACTED]");
}

TEST_F(LogTest, VeryShortSecretsAreIgnored) {
  AddLogSecret("");
  AddLogSecret("abc");
  EXPECT_EQ(FormatLogText("abc abc"), "abc abc");
  AddLogSecret("abcd");
  EXPECT_EQ(FormatLogText("abcd abc"), "[REDACTED] abc");
}

TEST_F(LogTest, ANamedSecretReplacesItsOldValue) {
  AddLogSecret("pw-secret-1");
  SetLogSecret("token", "tok-first");
  SetLogSecret("token", "tok-second");
  EXPECT_EQ(FormatLogText("tok-first tok-second pw-secret-1"), "tok-first [REDACTED] [REDACTED]");
  // A short value takes the old one away and redacts nothing itself.
  SetLogSecret("token", "ab");
  EXPECT_EQ(FormatLogText("tok-second ab"), "tok-second ab");
  EXPECT_EQ(LogSecretCount(), 1u);
}

// Three entries hold the value: the nameless one, token and other. Moving token on and emptying
// other still leaves the first, so the value stays redacted.
TEST_F(LogTest, AValueTwoNamesShareStaysUntilBothLetGo) {
  AddLogSecret("shared-value");
  SetLogSecret("token", "shared-value");
  SetLogSecret("other", "shared-value");
  SetLogSecret("token", "next-token");
  EXPECT_EQ(FormatLogText("shared-value next-token"), "[REDACTED] [REDACTED]");
  SetLogSecret("other", "");
  EXPECT_EQ(FormatLogText("shared-value"), "[REDACTED]");  // still held without a name
}

TEST_F(LogTest, EscapedFormLeavesWithItsValue) {
  SetLogSecret("token", "tok\"quoted");
  EXPECT_EQ(FormatLogText(R"({"t":"tok\"quoted"})"), R"({"t":"[REDACTED]"})");
  SetLogSecret("token", "plain-token");
  EXPECT_EQ(FormatLogText(R"(tok\"quoted)"), R"(tok\"quoted)");
  EXPECT_EQ(LogSecretCount(), 1u);
}

// A resume logs in again with a fresh token: the list, and the memory it holds,
// must stay the size of the secrets in use.
TEST_F(LogTest, ThirtyReplacedLongTokensKeepTheListSize) {
  AddLogSecret("pw-secret-1");
  SetLogSecret("token", std::string(8 << 10, 'a'));
  const size_t size = LogSecretCount();
  for (int i = 0; i < 30; i++) {
    // The letter comes round again after 20 tokens (i = 20 gives b, as i = 0 does), so the number
    // at the end is what makes each token new.
    std::string token(8 << 10, static_cast<char>('b' + i % 20));
    token += std::to_string(i);
    SetLogSecret("token", token);
    ASSERT_EQ(LogSecretCount(), size) << "after " << i + 1 << " replacements";
    EXPECT_EQ(FormatLogText("x" + token + "y"), "x[REDACTED]y");
  }
}

TEST_F(LogTest, ASecretAtTheCutLeavesNoneOfItself) {
  const std::string secret = "S3CRETVALUE-0123456789";
  AddLogSecret(secret);
  // The marker takes 17 bytes, so the kept text ends near kTextRoom - 17. At the first lead the
  // 22-byte secret ends just before that point, at the next two it straddles it, and at the last
  // two it starts beyond it.
  for (size_t lead : {kTextRoom - 40, kTextRoom - 30, kTextRoom - 20, kTextRoom - 10, kTextRoom}) {
    SCOPED_TRACE(lead);
    std::string text = std::string(lead, 'a') + secret + std::string(100, 'z');
    std::string out = FormatLogText(text);
    EXPECT_LE(out.size(), kTextRoom);
    EXPECT_EQ(out.find("S3CR"), std::string::npos);
  }
}

TEST_F(LogTest, SecretsAddedWhileOtherThreadsLog) {
  const std::string line = "token tok-1234 and key key-5678";
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; i++)
    loggers.emplace_back([&] {
      while (!stop.load()) {
        std::string out = FormatLogText(line);
        // Each secret is either in or out; never a half-built list.
        if (out != line && out != "token [REDACTED] and key key-5678" &&
            out != "token [REDACTED] and key [REDACTED]")
          odd++;
      }
    });
  // The secrets are added in a fixed order, so a line with the key redacted but the token still
  // visible can never be right and counts as odd.
  AddLogSecret("tok-1234");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  AddLogSecret("key-5678");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& t : loggers) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(FormatLogText(line), "token [REDACTED] and key [REDACTED]");
}

// The bytes that really reach standard error.
class StderrCapture {
 public:
  // Points standard error at a pipe until Finish is called. Finish must run once before the object
  // goes, because destroying a thread that was not joined ends the process.
  StderrCapture() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
    ::close(pipe_[1]);
    // Reads while the test writes, because a pipe holds a limited amount and a long line could
    // fill it and block Log for good. The loop ends at end of file, which comes when Finish takes
    // standard error off the write end.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) data_.append(buf, static_cast<size_t>(n));
    });
  }
  // Restores standard error and returns what was written.
  std::string Finish() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Must follow the dup2 that gives up the write end, or the reader would wait forever. After it
    // data_ can be read without a lock.
    reader_.join();
    ::close(pipe_[0]);
    return data_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string data_;
};

TEST_F(LogTest, WritesOneLineOfAtMostTheCapToStandardError) {
  AddLogSecret("pw-secret-1");
  StderrCapture capture;
  Log("forged\n2026/01/01 00:00:00 Successfully authenticated with TEV server");
  Log("trailing line feed\n");
  Log("");
  Log("password pw-secret-1 and " + std::string(200000, 'x'));
  std::string out = capture.Finish();

  std::vector<std::string> lines;
  for (size_t from = 0, lf; (lf = out.find('\n', from)) != std::string::npos; from = lf + 1)
    lines.push_back(out.substr(from, lf - from + 1));
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(out.back(), '\n');
  const size_t prefix = LogPrefix().size();
  EXPECT_EQ(lines[0].substr(prefix), "forged\\n2026/01/01 00:00:00 Successfully authenticated with TEV server\n");
  EXPECT_EQ(lines[1].substr(prefix), "trailing line feed\n");
  EXPECT_EQ(lines[2].size(), prefix + 1);
  EXPECT_EQ(lines[3].size(), kMaxLogLineSize);
  EXPECT_EQ(lines[3].substr(prefix, 25), "password [REDACTED] and x");
  // The size is the one before redaction: 25 bytes up to the first x, with the secret counted as
  // 11, and 200000 letters. The redacted text would give 200024.
  EXPECT_EQ(lines[3].substr(lines[3].size() - 15), "(200025 bytes)\n");
}

// Standard error into a file, whose contents can be looked at while lines are written.
class StderrFile {
 public:
  StderrFile() {
    // mkstemp writes the name into this array, so it cannot be a literal. Once unlinked, the file
    // lives on through its descriptors alone and vanishes when they close.
    char path[] = "/tmp/tev-log-test-XXXXXX";
    fd_ = ::mkstemp(path);
    EXPECT_GE(fd_, 0);
    ::unlink(path);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  std::string Contents() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    // pread leaves the file offset alone. Standard error is a duplicate of fd_ and shares that
    // offset, so a plain read would move the place where the next log line is written.
    for (off_t at = 0; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // The texts of the lines written so far; a line cut short shows as "CUT".
  std::vector<std::string> Texts() const {
    std::string all = Contents();
    std::vector<std::string> texts;
    const size_t prefix = LogPrefix().size();
    size_t from = 0;
    for (size_t lf; (lf = all.find('\n', from)) != std::string::npos; from = lf + 1)
      texts.push_back(all.substr(from + prefix, lf - from - prefix));
    if (from != all.size()) texts.push_back("CUT");
    return texts;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

TEST_F(LogTest, ABatchWritesItsLinesWholeAtItsEnd) {
  StderrFile err;
  Log("before");
  EXPECT_EQ(err.Texts(), std::vector<std::string>{"before"});
  {
    LogBatch batch;
    Log("one");
    {
      LogBatch nested;
      Log("two");
    }
    // A batch holds the lines of other threads too. The join before the next Log fixes this line's
    // place between two and three.
    std::thread other([] { Log("from another thread"); });
    other.join();
    Log("three");
    EXPECT_EQ(err.Texts(), std::vector<std::string>{"before"}) << "a line got out before the batch ended";
  }
  EXPECT_EQ(err.Texts(), (std::vector<std::string>{"before", "one", "two", "from another thread", "three"}));
  Log("after");
  EXPECT_EQ(err.Texts().back(), "after");
}

TEST_F(LogTest, ABatchWritesWholeLinesOnceItsBoundIsReached) {
  StderrFile err;
  const std::string text(1000, 'y');
  const size_t lineSize = LogPrefix().size() + text.size() + 1;
  const size_t fit = (kLogBatchBytes + lineSize - 1) / lineSize;  // the line that reaches the bound
  // Declared after err, so it ends first and its last line still goes to the file.
  LogBatch batch;
  for (size_t i = 0; i + 1 < fit; i++) Log(text);
  EXPECT_EQ(err.Contents(), "") << "written before the bound";
  Log(text);
  auto written = err.Texts();
  EXPECT_EQ(written.size(), fit);
  EXPECT_EQ(std::count(written.begin(), written.end(), text), static_cast<long>(fit)) << "a line was cut";
  Log("held again");
  EXPECT_EQ(err.Texts().size(), fit);
}

TEST_F(LogTest, AHoldKeepsItsThreadsLinesUntilTheyAreWrittenInTheOrderChosen) {
  AddLogSecret("pw-secret-1");
  StderrFile err;
  std::vector<std::string> first, second;
  std::thread a([&] {
    // Unlike a batch, a hold covers its own thread only, so the main thread's line further down
    // goes straight out.
    LogHold hold;
    Log("a: one\nforged");
    Log("a: two pw-secret-1");
    first = hold.Take();
  });
  std::thread b([&] {
    LogHold hold;
    Log("b: one");
    second = hold.Take();
    // Take empties the hold without ending it: this line is held again and written when the hold
    // is destroyed.
    Log("b: after the take");
  });
  b.join();
  a.join();
  Log("unheld");
  EXPECT_EQ(err.Texts(), (std::vector<std::string>{"b: after the take", "unheld"}))
      << "a held line was written, or a line taken was written again";
  // Made ready as Log makes them: escaped and redacted when logged.
  EXPECT_EQ(first, (std::vector<std::string>{"a: one\\nforged", "a: two [REDACTED]"}));

  WriteLogLines(first);
  WriteLogLines(second);
  WriteLogLines({});
  EXPECT_EQ(err.Texts(), (std::vector<std::string>{"b: after the take", "unheld", "a: one\\nforged",
                                                   "a: two [REDACTED]", "b: one"}));
}

TEST_F(LogTest, WhatAHoldDoesNotHandOverIsNotLost) {
  StderrFile err;
  {
    LogHold outer;
    Log("outer");
    {
      LogHold inner;
      Log("inner");
    }
    EXPECT_EQ(err.Contents(), "") << "the inner hold's lines belong to the outer one";
    EXPECT_EQ(outer.Take(), (std::vector<std::string>{"outer", "inner"}));
    Log("left");
  }
  EXPECT_EQ(err.Texts(), std::vector<std::string>{"left"});
}

TEST_F(LogTest, HeldLinesGoToTheSinkWhenOneIsSet) {
  std::vector<std::string> seen;
  // The sink refers to seen, so it has to be removed before seen goes out of scope. It receives
  // the text without prefix or line feed.
  SetLogSink([&](std::string_view text) { seen.emplace_back(text); });
  std::vector<std::string> held;
  {
    LogHold hold;
    Log("held\r");
    held = hold.Take();
  }
  EXPECT_TRUE(seen.empty());
  WriteLogLines(held);
  SetLogSink(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"held\\r"});
}

}  // namespace
}  // namespace tev
