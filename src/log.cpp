/*
 * Writes log lines that are redacted, escaped and limited in length. Logf formats its arguments
 * and passes the text to Log, which runs it through FormatLogText and then, under the sink's lock,
 * calls the installed sink or writes a line with a time prefix to standard error. The secrets have
 * a lock of their own, which a log line holds just long enough to copy a shared pointer.
 */
#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "json_util.h"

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

// "YYYY/MM/DD HH:MM:SS " and the line feed take this much of each line.
constexpr size_t kLineOverhead = 21;
constexpr size_t kMaxTextSize = kMaxLogLineSize - kLineOverhead;
constexpr std::string_view kRedacted = "[REDACTED]";

// Longest first, so a secret that contains another is replaced whole. The list
// is swapped, never changed in place: a line searches its snapshot unlocked.
using SecretList = std::vector<std::string>;

std::mutex& secretsMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const SecretList>& secrets() {
  static std::shared_ptr<const SecretList> list;
  return list;
}

// The returned pointer keeps its list alive even if AddLogSecret or ClearLogSecrets replaces it
// while a line is being searched.
std::shared_ptr<const SecretList> secretsSnapshot() {
  std::lock_guard<std::mutex> lock(secretsMu());
  return secrets();
}

// Replaces every secret in text; false (and out untouched) when none occurs,
// which costs one search per secret and no allocation.
bool redact(std::string_view text, const SecretList& list, std::string& out) {
  bool changed = false;
  std::string next;
  for (const auto& secret : list) {
    // After the first hit the search goes on in out, so replacements add up. The new text is built
    // in next because current may be a view of out. Secrets must not be empty, or from would never
    // advance.
    std::string_view current = changed ? std::string_view(out) : text;
    size_t at = current.find(secret);
    if (at == std::string_view::npos) continue;
    next.clear();
    size_t from = 0;
    for (; at != std::string_view::npos; at = current.find(secret, from)) {
      next.append(current.substr(from, at - from)).append(kRedacted);
      from = at + secret.size();
    }
    next.append(current.substr(from));
    out.swap(next);
    changed = true;
  }
  return changed;
}

bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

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

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up the list it is given, so the first try works on a copy and leaves args for a
  // second pass.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminating zero: 511 characters fit in small, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// A write may take just part of the data, so the loop goes on with the rest. An interrupted call
// is repeated; on another error the remainder is dropped without notice.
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
  // Taken before trimming and redaction, so the marker reports the size the caller passed in.
  const size_t fullSize = text.size();
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);

  std::string redacted;
  // Redaction comes before escaping and cutting, since either could alter a secret so that the
  // search misses it. text may become a view of redacted, which is therefore declared outside the
  // if.
  if (auto list = secretsSnapshot(); list && redact(text, *list, redacted)) text = redacted;

  bool clean = true;
  for (unsigned char c : text)
    if (needsEscape(c)) {
      clean = false;
      break;
    }
  if (clean && text.size() <= kMaxTextSize) return std::string(text);

  const std::string marker = "... (" + std::to_string(fullSize) + " bytes)";
  const size_t keepAtMost = kMaxTextSize - marker.size();
  std::string out;
  out.reserve(std::min(text.size(), kMaxTextSize) + 16);
  // Where the cut goes if one is needed: the last character start (never
  // inside an escape or a UTF-8 sequence) that still leaves room for the marker.
  size_t cut = 0;
  int continuation = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, which has at most three of them.
    // After three in a row the next counts as a start, so a run of stray ones still offers places
    // to cut.
    bool starts = (c & 0xC0) != 0x80 || continuation >= 3;
    continuation = starts ? 0 : continuation + 1;
    if (starts && out.size() <= keepAtMost) cut = out.size();
    if (needsEscape(c))
      appendEscaped(out, c);
    else
      out.push_back(static_cast<char>(c));
    // The test runs on the escaped size, as one control byte can grow to four characters and push
    // a short text over the limit.
    if (out.size() > kMaxTextSize) {
      out.resize(cut);
      out.append(marker);
      return out;
    }
  }
  return out;
}

void AddLogSecret(std::string_view value) {
  if (value.size() < kMinLogSecretSize) return;
  std::string quoted;
  AppendJSONString(quoted, value);
  // A secret logged inside JSON appears in escaped form, a"b as a\"b, so that spelling is listed
  // too, without the surrounding quotes.
  std::string escaped = quoted.substr(1, quoted.size() - 2);

  std::lock_guard<std::mutex> lock(secretsMu());
  auto list = std::make_shared<SecretList>(secrets() ? *secrets() : SecretList{});
  for (std::string form : {std::string(value), escaped})
    if (std::find(list->begin(), list->end(), form) == list->end()) list->push_back(std::move(form));
  std::stable_sort(list->begin(), list->end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  secrets() = std::move(list);
}

void ClearLogSecrets() {
  std::lock_guard<std::mutex> lock(secretsMu());
  secrets().reset();
}

void Log(std::string_view raw) {
  std::string text = FormatLogText(raw);
  std::lock_guard<std::mutex> lock(sinkMu());
  // The sink runs with sinkMu held, so it must not call Log or SetLogSink: the mutex is not
  // recursive. It receives the text without time prefix or line feed.
  if (sink()) {
    sink()(text);
    return;
  }
  std::string line = LogPrefix();
  line.append(text);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  Log(text);
}

// Returns the text as formatted; redaction, escaping and the length limit are applied by Log.
std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

// Waits for a sink call in progress, so the old sink is no longer running once this returns. An
// empty sink brings back standard error.
void SetLogSink(LogSink s) {
  std::lock_guard<std::mutex> lock(sinkMu());
  sink() = std::move(s);
}

}  // namespace tev
