// The one process-wide logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS text\n", written whole in a single write.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tev {

// A whole line, date prefix and line end included, is cut to this many bytes.
constexpr size_t kMaxLogLineSize = 64 << 10;
// Secrets shorter than this are not redacted: they would cut through ordinary
// words and numbers of every line.
constexpr size_t kMinLogSecretSize = 4;

// Writes one line; text empty gives the prefix alone. The text is made safe
// first (see FormatLogText), so one call always writes exactly one line.
void Log(std::string_view text);

// While one is alive (on any thread), lines are gathered and written together at
// its end, or whenever kLogBatchBytes wait, each line still whole: a burst costs a
// few writes instead of one a line. Batches nest; keep one short, since every
// thread's lines wait with it.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};
constexpr size_t kLogBatchBytes = 64 << 10;

// While one is alive, the lines its own thread logs are kept, each made ready as
// Log would, instead of written; Take hands them over, so that work done side by
// side can be told in an order of the caller's choosing (WriteLogLines). Lines of
// other threads are written as ever. Holds nest; what is not taken is passed on
// at the end, to the hold outside or to the log.
class LogHold {
 public:
  LogHold();
  ~LogHold();
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;
  std::vector<std::string> Take();

 private:
  LogHold* outer_;
  std::vector<std::string> lines_;
  friend void Log(std::string_view text);
};

// Writes lines that a LogHold took, in this order, stamped now and never torn
// apart by another thread's line.
void WriteLogLines(const std::vector<std::string>& texts);

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Each occurrence of value (and of its JSON-escaped form) in any later line
// becomes "[REDACTED]". Thread-safe; values shorter than kMinLogSecretSize are
// ignored.
void AddLogSecret(std::string_view value);
// The same for a secret that changes, such as a login token: the value held
// under name before (if any) leaves the list, so the list holds only the
// secrets in use. A value shorter than kMinLogSecretSize only removes.
void SetLogSecret(const std::string& name, std::string_view value);
// The values the list holds, the escaped forms included (tests).
size_t LogSecretCount();
// Forgets every secret (tests).
void ClearLogSecrets();

// The text of a line as it is written: one trailing line feed dropped, secrets
// redacted, control characters other than tab escaped (\n, \r, \xHH), and the
// result cut to fit kMaxLogLineSize with "... (N bytes)", N the text's size.
std::string FormatLogText(std::string_view text);

// Tests divert lines here (the formatted text without its prefix); nullptr
// restores stderr.
using LogSink = std::function<void(std::string_view text)>;
void SetLogSink(LogSink sink);

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string LogPrefix();

// The syslog priority journald is given for a line of this text: 3 for errors
// (lines starting "Error", "Fatal", "Failed " or "Reconnection failed"), 4 for
// warnings ("Warning:"), 6 for the rest.
int LogPriority(std::string_view text);
// Whether journalStream, JOURNAL_STREAM's "DEV:INODE", names the file open on fd.
// While it names standard error (read at the first line), each line is written
// as "<N>text", without the date, for journald keeps its own times.
bool NamesJournalStream(std::string_view journalStream, int fd);

}  // namespace tev
