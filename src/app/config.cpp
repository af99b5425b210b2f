#include "app/config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "agent/order_key.h"
#include "app/settings.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/input_file.h"
#include "base/log.h"

namespace tev {
namespace {

constexpr char kNoDotEnv[] = "No .env file found, using environment variables";

// A ".env" that is really a device or a runaway file is treated as unreadable.
constexpr size_t kMaxDotEnvSize = kMaxInputFileBytes;

// References that double one another would make a small file expand to
// gigabytes: a value is cut off here, and all values of a file together at
// the file's own limit.
constexpr size_t kMaxDotEnvValueSize = 1 << 20;
constexpr size_t kMaxDotEnvExpandedSize = 16 << 20;

// Milliseconds beyond this no longer fit a signed 64-bit nanosecond count.
constexpr int64_t kMaxDelayMilliseconds = INT64_MAX / 1000000;

// How much of a value that does not parse its warning quotes.
constexpr size_t kMaxQuotedValueBytes = 64;

// How much of a refused choice its error quotes.
constexpr size_t kMaxQuotedChoiceBytes = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '.';
}
bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_'; }

std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars refuses "+" and would take a second sign after a stripped one.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || !isDigit(s[0])) return std::nullopt;
  }
  size_t first = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (first >= s.size() || !isDigit(s[first])) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal notation only: from_chars alone would also take "inf", "nan" and
// "infinity", and refuses a leading "+".
std::optional<double> parseFloat(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  size_t intDigits = 0, significantInt = 0, fracLeadingZeros = 0;
  bool seenNonZero = false;
  while (i < s.size() && isDigit(s[i])) {
    if (s[i] != '0') seenNonZero = true;
    if (seenNonZero) significantInt++;
    intDigits++, i++;
  }
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) {
      if (s[i] != '0') seenNonZero = true;
      if (!seenNonZero) fracLeadingZeros++;
      fracDigits++, i++;
    }
  }
  if (intDigits + fracDigits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    for (; i < s.size() && isDigit(s[i]); i++)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: only a too-large magnitude is refused, a tiny
    // one rounds to zero like any other inexact decimal.
    int64_t order = significantInt > 0 ? static_cast<int64_t>(significantInt) + exponent
                                       : exponent - static_cast<int64_t>(fracLeadingZeros);
    if (order > 0) return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// ---- ".env" ----

using DotEnvEntries = std::vector<std::pair<std::string, std::string>>;

class DotEnvParser {
 public:
  explicit DotEnvParser(std::string text) : text_(std::move(text)) {}

  Result<DotEnvEntries> Parse() {
    while (true) {
      skipBlanksAndLineEnds();
      if (atEnd()) break;
      if (text_[pos_] == '#') {
        skipToLineEnd();
        continue;
      }
      Status st = parseStatement();
      if (!st) return Error(st.error().message() + " on line " + std::to_string(line_));
    }
    return std::move(entries_);
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }

  void skipBlanks() {
    while (!atEnd() && isBlank(text_[pos_])) pos_++;
  }

  void skipBlanksAndLineEnds() {
    for (; !atEnd() && (isBlank(text_[pos_]) || text_[pos_] == '\n'); pos_++)
      if (text_[pos_] == '\n') line_++;
  }

  // Leaves pos_ on the line feed (or the end), which the next statement skips.
  void skipToLineEnd() {
    size_t lf = text_.find('\n', pos_);
    pos_ = lf == std::string::npos ? text_.size() : lf;
  }

  Status parseStatement() {
    std::string_view rest = std::string_view(text_).substr(pos_);
    if (rest.size() > 6 && rest.substr(0, 6) == "export" && isBlank(rest[6])) {
      pos_ += 6;
      skipBlanks();
    }
    size_t keyStart = pos_;
    while (!atEnd() && isKeyChar(text_[pos_])) pos_++;
    std::string key = text_.substr(keyStart, pos_ - keyStart);
    skipBlanks();
    if (atEnd() || text_[pos_] == '\n') return Error("missing \"=\" or \":\" after key");
    if (text_[pos_] != '=' && text_[pos_] != ':') return Error("invalid character in key");
    if (key.empty()) return Error("empty key");
    pos_++;
    size_t valueStart = pos_;
    skipBlanks();

    std::string value;
    size_t size = 0;  // of the whole value, also when expand stopped short of it
    if (!atEnd() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
      char quote = text_[pos_];
      size_t open = pos_, close = open + 1;
      while ((close = text_.find(quote, close)) != std::string::npos && text_[close - 1] == '\\') close++;
      if (close == std::string::npos) return Error("unclosed quote");
      std::string_view inner = std::string_view(text_).substr(open + 1, close - open - 1);
      for (char c : inner)
        if (c == '\n') line_++;
      if (quote == '\'') {
        value = std::string(inner);
        size = value.size();
      } else {
        value = expand(inner, Quoting::kDouble, size);
      }
      pos_ = close + 1;
      skipToLineEnd();
    } else {
      skipToLineEnd();
      std::string_view raw = std::string_view(text_).substr(valueStart, pos_ - valueStart);
      for (size_t i = raw.size(); i-- > 1;) {
        if (raw[i] == '#' && isBlank(raw[i - 1])) {
          raw = raw.substr(0, i);
          break;
        }
      }
      while (!raw.empty() && isBlank(raw.front())) raw.remove_prefix(1);
      while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
      value = expand(raw, Quoting::kNone, size);
    }
    if (size > kMaxDotEnvValueSize)
      return Error("value of " + key + " exceeds the limit of " + std::to_string(kMaxDotEnvValueSize) +
                   " bytes after expansion (" + std::to_string(size) + " bytes)");
    expanded_ += size;
    if (expanded_ > kMaxDotEnvExpandedSize)
      return Error("values exceed the limit of " + std::to_string(kMaxDotEnvExpandedSize) +
                   " bytes in total after expansion (" + std::to_string(expanded_) + " bytes)");

    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted)
      entries_.emplace_back(std::move(key), std::move(value));
    else
      entries_[it->second].second = std::move(value);
    return OK();
  }

  enum class Quoting { kNone, kDouble };

  // References resolve against this file's earlier statements only. The
  // result stops growing at kMaxDotEnvValueSize; size counts on to the whole.
  std::string expand(std::string_view in, Quoting quoting, size_t& size) const {
    std::string out;
    out.reserve(std::min(in.size(), kMaxDotEnvValueSize));
    size = 0;
    auto add = [&](std::string_view piece) {
      size += piece.size();
      if (size <= kMaxDotEnvValueSize) out.append(piece);
    };
    for (size_t i = 0; i < in.size(); i++) {
      char c = in[i];
      if (c == '\\' && i + 1 < in.size()) {
        char next = in[i + 1];
        if (next == '$') {
          add("$");
          i++;
          continue;
        }
        if (quoting == Quoting::kDouble) {
          char unescaped = next == 'n' ? '\n' : next == 'r' ? '\r' : next;
          add(std::string_view(&unescaped, 1));
          i++;
          continue;
        }
      }
      if (c == '$' && i + 1 < in.size()) {
        size_t nameStart = i + 1;
        bool braced = in[nameStart] == '{';
        if (braced) nameStart++;
        size_t nameEnd = nameStart;
        while (nameEnd < in.size() && isRefChar(in[nameEnd])) nameEnd++;
        bool valid = nameEnd > nameStart && (!braced || (nameEnd < in.size() && in[nameEnd] == '}'));
        if (valid) {
          auto found = index_.find(std::string(in.substr(nameStart, nameEnd - nameStart)));
          if (found != index_.end()) add(entries_[found->second].second);
          i = braced ? nameEnd : nameEnd - 1;
          continue;
        }
      }
      add(std::string_view(&c, 1));
    }
    return out;
  }

  std::string text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t expanded_ = 0;
  DotEnvEntries entries_;
  std::unordered_map<std::string, size_t> index_;
};

// missing tells the ordinary case, a file that is not there, from the others.
Result<std::string> readSmallFile(const std::string& path, bool& missing) {
  InputFileFault fault;
  auto data = ReadInputFile(path, kMaxDotEnvSize, &fault);
  if (data) return data;
  missing = fault.step == InputFileFault::Step::kOpen && fault.err == ENOENT;
  switch (fault.step) {
    case InputFileFault::Step::kOpen: return data.error().Wrap("cannot open it");
    case InputFileFault::Step::kRead: return data.error().Wrap("cannot read it");
    default: return Error("it is " + data.error().message());
  }
}

std::string withoutCarriageReturns(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++)
    if (!(in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')) out += in[i];
  return out;
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}


// A word that names none of the choices is a typing error: taking the default
// instead would hide it.
Status checkChoice(const Setting& s, const std::string& value) {
  std::string allowed;
  for (size_t i = 0; i < s.choices.size(); i++) {
    if (value == s.choices[i]) return OK();
    if (i > 0) allowed += i + 1 == s.choices.size() ? " or " : ", ";
    allowed += "\"" + s.choices[i] + "\"";
  }
  return Error(std::string(s.name) + " environment variable must be " + allowed + ", not \"" +
               CutText(value, kMaxQuotedChoiceBytes) + "\"");
}

// A queue cannot be built with a negative capacity, and a delay that
// overflows its nanoseconds would wrap into a nonsense wait.
Status checkSetting(const Setting& s, const Config& c) {
  if (s.parser.kind == SettingKind::kChoice) return checkChoice(s, c.*std::get<std::string Config::*>(s.parser.field));
  int64_t value;
  if (s.parser.kind == SettingKind::kInteger) {
    value = c.*std::get<int64_t Config::*>(s.parser.field);
  } else if (s.parser.kind == SettingKind::kDuration) {
    value = (c.*std::get<std::chrono::milliseconds Config::*>(s.parser.field)).count();
  } else {
    return OK();
  }
  if (s.check == SettingCheck::kNonNegative && value < 0)
    return Error(std::string(s.name) + " environment variable must not be negative");
  if (s.check == SettingCheck::kPositive && value <= 0)
    return Error(std::string(s.name) + " environment variable must be positive");
  return OK();
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  return DotEnvParser(std::string(text)).Parse();
}

bool LoadDotEnvFile(const std::string& path) {
  bool missing = false;
  auto data = readSmallFile(path, missing);
  if (missing) {
    Log(kNoDotEnv);
    return false;
  }
  Result<DotEnvEntries> entries = data ? DotEnvParser(withoutCarriageReturns(*data)).Parse()
                                       : Result<DotEnvEntries>(data.error());
  if (!entries) {
    Log("Warning: Ignoring " + path + ": " + entries.error().message() + "; using environment variables only");
    return false;
  }
  for (const auto& [key, value] : *entries) setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  return true;
}

void LoadDotEnv() { (void)LoadDotEnvFile(".env"); }

std::string getEnvWithDefault(const char* name, const std::string& def) {
  std::string v = envOrEmpty(name);
  return v.empty() ? def : v;
}

int64_t getEnvIntWithDefault(const char* name, int64_t def) {
  return parseInt(envOrEmpty(name)).value_or(def);
}

double getEnvFloatWithDefault(const char* name, double def) {
  return parseFloat(envOrEmpty(name)).value_or(def);
}

std::optional<bool> ParseBoolean(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower) ch = LowerASCII(ch);
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  // Saturates: anything this large is refused once the unit is known.
  uint64_t whole = 0;
  bool huge = false;
  for (; i < s.size() && isDigit(s[i]); i++) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    if (whole > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) huge = true;
    if (!huge) whole = whole * 10 + digit;
  }
  size_t wholeDigits = i;
  // Digits past the millisecond of the largest unit change nothing.
  uint64_t fraction = 0, scale = 1;
  size_t fractionDigits = 0;
  if (i < s.size() && s[i] == '.') {
    for (i++; i < s.size() && isDigit(s[i]); i++, fractionDigits++) {
      if (scale < 10000000000ULL) fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0'), scale *= 10;
    }
  }
  if (wholeDigits + fractionDigits == 0) return std::nullopt;
  std::string_view unit = s.substr(i);
  uint64_t unitMs;
  if (unit.empty() || unit == "s") {
    unitMs = 1000;
  } else if (unit == "ms") {
    unitMs = 1;
  } else if (unit == "m") {
    unitMs = 60 * 1000;
  } else if (unit == "h") {
    unitMs = 60 * 60 * 1000;
  } else {
    return std::nullopt;
  }
  const uint64_t limit = static_cast<uint64_t>(kMaxDelayMilliseconds);
  uint64_t ms = fraction * unitMs / scale;
  if (huge || whole > (limit - ms) / unitMs) {
    if (tooLarge) *tooLarge = true;
    return std::chrono::milliseconds(negative ? -kMaxDelayMilliseconds : kMaxDelayMilliseconds);
  }
  ms += whole * unitMs;
  int64_t signedMs = static_cast<int64_t>(ms);
  return std::chrono::milliseconds(negative ? -signedMs : signedMs);
}

std::string QuoteText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (ch >= 0x20 && ch < 0x7f) {
      out += static_cast<char>(ch);
      continue;
    }
    // A whole UTF-8 sequence stays as it is; a stray byte is shown in hex.
    size_t length = ch >= 0xF0 && ch < 0xF5 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC2 && ch < 0xE0 ? 2 : 0;
    if (ch >= 0xF5) length = 0;
    bool whole = length > 0 && i + length <= text.size();
    for (size_t k = 1; whole && k < length; k++)
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (whole) {
      out.append(text.substr(i, length));
      i += length - 1;
      continue;
    }
    out += "\\x";
    out += kHex[ch >> 4];
    out += kHex[ch & 0xF];
  }
  out += '"';
  return out;
}

namespace {

// A value given but not understood is said once, and the default taken, so
// that a typing error does not hide behind a silent default.
void warnUnparsed(const Setting& s, const std::string& value) {
  Log("Warning: " + std::string(s.name) + "=" + QuoteText(CutText(value, kMaxQuotedValueBytes)) +
      " is not a valid " + KindName(s.parser.kind) + "; using the default " + DefaultForWarning(s));
}

// A number out of its bounds is said the same way, with the bounds.
void warnOutOfRange(const Setting& s, const std::string& value) {
  Log("Warning: " + std::string(s.name) + "=" + QuoteText(CutText(value, kMaxQuotedValueBytes)) + " is outside " +
      std::to_string(s.least) + ".." + std::to_string(s.most) + "; using the default " + DefaultForWarning(s));
}

template <typename T>
T parsedOrDefault(const Setting& s, const std::optional<T>& given, const std::optional<T>& def,
                  const std::string& value) {
  if (given) return *given;
  if (!value.empty()) warnUnparsed(s, value);
  return def.value_or(T{});
}

// An empty value gives the setting's default, which is parsed the same way;
// one that does not parse gives it too, with a warning. A duration too large
// to wait for is kept as such for checkSetting to refuse.
Status applySetting(const Setting& s, Config& c) {
  const SettingField& field = s.parser.field;
  const std::string value = envOrEmpty(s.name);
  switch (s.parser.kind) {
    case SettingKind::kText:
    case SettingKind::kChoice:
      c.*std::get<std::string Config::*>(field) = value.empty() ? std::string(s.defaultText) : value;
      break;
    case SettingKind::kInteger: {
      std::optional<int64_t> given = parseInt(value);
      if (given && s.most > 0 && (*given < s.least || *given > s.most)) {
        warnOutOfRange(s, value);
        given = parseInt(s.defaultText);
      }
      c.*std::get<int64_t Config::*>(field) = parsedOrDefault(s, given, parseInt(s.defaultText), value);
      break;
    }
    case SettingKind::kFloat:
      c.*std::get<double Config::*>(field) =
          parsedOrDefault(s, parseFloat(value), parseFloat(s.defaultText), value);
      break;
    case SettingKind::kDuration: {
      bool tooLarge = false;
      auto given = ParseDuration(value, &tooLarge);
      if (tooLarge) return Error(std::string(s.name) + " environment variable is too large");
      c.*std::get<std::chrono::milliseconds Config::*>(field) =
          parsedOrDefault(s, given, ParseDuration(s.defaultText), value);
      break;
    }
    case SettingKind::kSwitch:
      c.*std::get<bool Config::*>(field) = parsedOrDefault(s, ParseBoolean(value), ParseBoolean(s.defaultText), value);
      break;
  }
  return OK();
}

}  // namespace

Result<Config> LoadConfig() {
  Config c;
  for (const Setting& s : Settings())
    if (s.check == SettingCheck::kRequired && envOrEmpty(s.name).empty())
      return Error(std::string(s.name) + " environment variable is required");

  // Of several refused values the one reported is the first in Config's field
  // order, whatever order --help lists the settings in.
  std::optional<Error> refused;
  const void* refusedField = nullptr;
  for (const Setting& s : Settings()) {
    Status applied = applySetting(s, c);
    const void* field = std::visit([&c](auto member) -> const void* { return &(c.*member); }, s.parser.field);
    if (refused && !std::less<const void*>()(field, refusedField)) continue;
    if (Status st = applied ? checkSetting(s, c) : applied; !st) {
      refused = st.error();
      refusedField = field;
    }
  }
  if (refused) return *refused;
  if (!IsJSONPointer(c.OrderKey)) {
    Log("Warning: TEV_ORDER_KEY=" + QuoteText(CutText(c.OrderKey, kMaxQuotedValueBytes)) +
        " is not a JSON pointer; using the default " + kDefaultOrderKey);
    c.OrderKey = kDefaultOrderKey;
  }
  return c;
}

}  // namespace tev
