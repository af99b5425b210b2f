#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>


#include "base/byte_set.h"
#include "base/json.h"

namespace tev {
namespace {

std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

// Guarded by sinkMu: open batches, the lines they hold back, and the prefix of
// the second last written (formatting the local time is most of a short line's cost).
struct Pending {
  int batches = 0;
  std::string lines;
  std::time_t second = -1;
  std::string prefix;
};

Pending& pending() {
  static Pending p;
  return p;
}

// "YYYY/MM/DD HH:MM:SS " and the line feed take this much of each line.
constexpr size_t kPrefixSize = 20;
constexpr size_t kLineOverhead = kPrefixSize + 1;
constexpr size_t kMaxTextSize = kMaxLogLineSize - kLineOverhead;
constexpr std::string_view kRedacted = "[REDACTED]";

// Longest first, so a secret that contains another is replaced whole. The list
// is swapped, never changed in place, and each thread keeps the one it saw
// last: a line takes no lock unless the secrets changed since.
struct Secret {
  Secret(std::string o, std::string v)
      : owner(std::move(o)), value(std::move(v)), searcher(value.data(), value.data() + value.size()) {}
  // The name SetLogSecret replaces it under; "" for one that stays.
  const std::string owner;
  const std::string value;
  // Skips ahead by up to the secret's length, where a plain find stops at
  // every occurrence of its first character.
  const std::boyer_moore_horspool_searcher<const char*> searcher;
};
using SecretList = std::vector<std::shared_ptr<const Secret>>;

std::mutex& secretsMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const SecretList>& secrets() {
  static std::shared_ptr<const SecretList> list;
  return list;
}

// Bumped under secretsMu with every change of the list.
std::atomic<uint64_t> secretsVersion{0};

const SecretList* currentSecrets() {
  thread_local uint64_t seen = 0;
  thread_local std::shared_ptr<const SecretList> cached;
  if (secretsVersion.load(std::memory_order_acquire) != seen) {
    std::lock_guard<std::mutex> lock(secretsMu());
    cached = secrets();
    seen = secretsVersion.load(std::memory_order_relaxed);
  }
  return cached.get();
}

size_t find(std::string_view text, const Secret& secret, size_t from) {
  const char* end = text.data() + text.size();
  const char* at = secret.searcher(text.data() + from, end).first;
  return at == end ? std::string_view::npos : static_cast<size_t>(at - text.data());
}

// Replaces every secret in text; false (and out untouched) when none occurs,
// which costs one search per secret and no allocation.
bool redact(std::string_view text, const SecretList& list, std::string& out) {
  bool changed = false;
  std::string next;
  for (const auto& secret : list) {
    std::string_view current = changed ? std::string_view(out) : text;
    size_t at = find(current, *secret, 0);
    if (at == std::string_view::npos) continue;
    next.clear();
    size_t from = 0;
    for (; at != std::string_view::npos; at = find(current, *secret, from)) {
      next.append(current.substr(from, at - from)).append(kRedacted);
      from = at + secret->value.size();
    }
    next.append(current.substr(from));
    out.swap(next);
    changed = true;
  }
  return changed;
}

bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

constexpr size_t kMaxEscapeSize = 4;  // "\xHH"

void appendEscaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  if (c == '\n') {
    out.append("\\n");
  } else if (c == '\r') {
    out.append("\\r");
  } else {
    out.append("\\x");
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
}

// The first byte at or after i that needs an escape, or the end. Lines are
// mostly plain text, so it looks at 16 bytes at a time where it can: a byte at
// a time, that look was half of what a line cost.
size_t nextEscape(std::string_view text, size_t i) {
  const size_t n = text.size();
#if defined(__SSE2__)
  // The bytes needsEscape names.
  constexpr ByteSet escaped = ByteSet::Controls("\t").Plus("\x7f");
  for (; i + 16 <= n; i += 16) {
    if (unsigned bits = BlockMask(text.data() + i, escaped)) return i + static_cast<size_t>(__builtin_ctz(bits));
  }
#endif
  for (; i < n; i++)
    if (needsEscape(static_cast<unsigned char>(text[i]))) return i;
  return n;
}

// Clean runs go in whole; for text too short to reach the cap even escaped.
void appendEscapedRuns(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = nextEscape(text, 0); i < text.size(); i = nextEscape(text, i + 1)) {
    out.append(text.substr(from, i - from));
    appendEscaped(out, static_cast<unsigned char>(text[i]));
    from = i + 1;
  }
  out.append(text.substr(from));
}

// Appends text as a line holds it (see FormatLogText).
void appendLogText(std::string& out, std::string_view text) {
  const size_t fullSize = text.size();
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);

  std::string redacted;
  if (const SecretList* list = currentSecrets(); list && redact(text, *list, redacted)) text = redacted;

  if (text.size() * kMaxEscapeSize <= kMaxTextSize) {
    appendEscapedRuns(out, text);
    return;
  }
  const std::string marker = "... (" + std::to_string(fullSize) + " bytes)";
  const size_t keepAtMost = kMaxTextSize - marker.size();
  const size_t base = out.size();
  // Where the cut goes if one is needed: the last character start (never
  // inside an escape or a UTF-8 sequence) that still leaves room for the marker.
  size_t cut = base;
  int continuation = 0;
  for (unsigned char c : text) {
    bool starts = (c & 0xC0) != 0x80 || continuation >= 3;
    continuation = starts ? 0 : continuation + 1;
    if (starts && out.size() - base <= keepAtMost) cut = out.size();
    if (needsEscape(c))
      appendEscaped(out, c);
    else
      out.push_back(static_cast<char>(c));
    if (out.size() - base > kMaxTextSize) {
      out.resize(cut);
      out.append(marker);
      return;
    }
  }
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string FormatLogText(std::string_view text) {
  std::string out;
  appendLogText(out, text);
  return out;
}

namespace {

// The value as lines hold it: itself, and its JSON-escaped form when that differs.
std::vector<std::string> secretForms(std::string_view value) {
  std::string quoted;
  AppendJSONString(quoted, value);
  std::string escaped = quoted.substr(1, quoted.size() - 2);
  std::vector<std::string> forms{std::string(value)};
  if (escaped != value) forms.push_back(std::move(escaped));
  return forms;
}

// Drops owner's entries when replace, then adds value's forms under owner. Only
// entries of the same owner count as known: a value two owners share must stay
// redacted when one of them lets go of it.
void changeSecrets(const std::string& owner, std::string_view value, bool replace) {
  std::vector<std::string> forms;
  if (value.size() >= kMinLogSecretSize) forms = secretForms(value);

  std::lock_guard<std::mutex> lock(secretsMu());
  auto list = std::make_shared<SecretList>();
  if (secrets()) {
    for (const auto& s : *secrets())
      if (!replace || s->owner != owner) list->push_back(s);
  }
  for (std::string& form : forms) {
    bool known = std::any_of(list->begin(), list->end(),
                             [&](const auto& s) { return s->owner == owner && s->value == form; });
    if (!known) list->push_back(std::make_shared<const Secret>(owner, std::move(form)));
  }
  std::stable_sort(list->begin(), list->end(),
                   [](const auto& a, const auto& b) { return a->value.size() > b->value.size(); });
  secrets() = std::move(list);
  secretsVersion.fetch_add(1, std::memory_order_release);
}

}  // namespace

void AddLogSecret(std::string_view value) {
  if (value.size() < kMinLogSecretSize) return;
  changeSecrets("", value, false);
}

void SetLogSecret(const std::string& name, std::string_view value) { changeSecrets(name, value, true); }

size_t LogSecretCount() {
  std::lock_guard<std::mutex> lock(secretsMu());
  return secrets() ? secrets()->size() : 0;
}

void ClearLogSecrets() {
  std::lock_guard<std::mutex> lock(secretsMu());
  secrets().reset();
  secretsVersion.fetch_add(1, std::memory_order_release);
}

int LogPriority(std::string_view text) {
  for (std::string_view error : {"Error", "Fatal", "Failed ", "Reconnection failed"}) {
    if (text.substr(0, error.size()) == error) return 3;
  }
  if (text.substr(0, 8) == "Warning:") return 4;
  return 6;
}

bool NamesJournalStream(std::string_view journalStream, int fd) {
  size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == journalStream.size()) return false;
  auto number = [](std::string_view digits, unsigned long long& out) {
    out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || out > (~0ULL - 9) / 10) return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
  };
  unsigned long long dev = 0, ino = 0;
  if (!number(journalStream.substr(0, colon), dev) || !number(journalStream.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {

thread_local LogHold* currentHold = nullptr;

bool stderrIsJournal() {
  static const bool journal = [] {
    const char* value = std::getenv("JOURNAL_STREAM");
    return value && NamesJournalStream(value, STDERR_FILENO);
  }();
  return journal;
}

// line is kPrefixSize bytes of room and the ready text; the time is taken under
// the lock, so the lines' times never go backwards.
void writeLocked(std::string& line) {
  if (sink()) {
    sink()(std::string_view(line).substr(kPrefixSize));
    return;
  }
  Pending& p = pending();
  if (stderrIsJournal()) {
    static constexpr std::string_view kPriorities[] = {"<3>", "<4>", "<6>"};
    int priority = LogPriority(std::string_view(line).substr(kPrefixSize));
    line.replace(0, kPrefixSize, kPriorities[priority == 3 ? 0 : priority == 4 ? 1 : 2]);
  } else {
    std::time_t now = std::time(nullptr);
    if (now != p.second) {
      p.second = now;
      p.prefix = LogPrefix();
    }
    line.replace(0, kPrefixSize, p.prefix);
  }
  line.push_back('\n');
  if (p.batches == 0) {
    writeAll(STDERR_FILENO, line.data(), line.size());
    return;
  }
  p.lines.append(line);
  if (p.lines.size() >= kLogBatchBytes) {
    writeAll(STDERR_FILENO, p.lines.data(), p.lines.size());
    p.lines.clear();
  }
}

// Ends one batch; the last one to end writes what the batches kept.
void endBatchLocked() {
  Pending& p = pending();
  if (--p.batches > 0 || p.lines.empty()) return;
  writeAll(STDERR_FILENO, p.lines.data(), p.lines.size());
  p.lines.clear();
  // A burst's buffer is not kept for the next one.
  if (p.lines.capacity() > 2 * kLogBatchBytes) std::string().swap(p.lines);
}

}  // namespace

void Log(std::string_view text) {
  // The text is made ready outside the lock.
  std::string line(kPrefixSize, ' ');
  appendLogText(line, text);
  if (LogHold* hold = currentHold) {
    hold->lines_.push_back(line.substr(kPrefixSize));
    return;
  }
  std::lock_guard<std::mutex> lock(sinkMu());
  writeLocked(line);
}

LogHold::LogHold() : outer_(currentHold) { currentHold = this; }

LogHold::~LogHold() {
  currentHold = outer_;
  if (outer_) {
    for (std::string& text : lines_) outer_->lines_.push_back(std::move(text));
  } else {
    WriteLogLines(lines_);
  }
}

std::vector<std::string> LogHold::Take() { return std::exchange(lines_, {}); }

void WriteLogLines(const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  std::lock_guard<std::mutex> lock(sinkMu());
  // One batch: the lines go out in as few writes as Log's would in a burst.
  pending().batches++;
  for (const std::string& text : texts) {
    std::string line(kPrefixSize, ' ');
    line.append(text);
    writeLocked(line);
  }
  endBatchLocked();
}

LogBatch::LogBatch() {
  std::lock_guard<std::mutex> lock(sinkMu());
  pending().batches++;
}

LogBatch::~LogBatch() {
  std::lock_guard<std::mutex> lock(sinkMu());
  endBatchLocked();
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

void SetLogSink(LogSink s) {
  std::lock_guard<std::mutex> lock(sinkMu());
  sink() = std::move(s);
}

}  // namespace tev
