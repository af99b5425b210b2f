// Small pieces every part of the sandbox shares: the JSON type, an outcome
// record for errors as values, ids and time stamps, and the logger hook.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tev::sandbox {

// Ordered, so GraphQL results keep the order of their selections.
using Json = nlohmann::ordered_json;

using LogFn = std::function<void(const std::string&)>;

struct Failure {
  std::string message;
};

// A value or the text of what went wrong.
template <typename T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}
  Outcome(Failure failure) : error_(std::move(failure.message)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// Parses one whole JSON text; never throws.
Outcome<Json> ParseJson(std::string_view text);

// Compact JSON; invalid UTF-8 in strings is replaced rather than thrown on.
std::string Dump(const Json& value);

std::string RandomHex(size_t bytes);

// The current UTC time as 2025-01-02T03:04:05Z.
std::string NowUTC();

// "YYYY/MM/DD HH:MM:SS text" on standard error, one write per line.
LogFn StderrLogger();

// Shortens text for a log line, marking the cut.
std::string Clip(std::string_view text, size_t max);

bool IsLoopbackHost(std::string_view host);

}  // namespace tev::sandbox
