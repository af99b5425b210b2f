// Errors as values: an Error carries the whole context chain as text and a kind
// that callers can switch on; a Result holds either a value or an Error. Nothing
// in the agent throws across components.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tev {

// What went wrong, whatever the words: a retry or a reconnection decides on
// this, never on the text.
enum class ErrorKind {
  kOther,       // a local fault or a refusal that is not one of those below
  kTransport,   // the peer could not be reached or the connection broke
  kTimeout,     // a bound on a wait ran out
  kCanceled,    // shutdown or a caller's cancel ended it
  kHTTPStatus,  // the peer answered with an HTTP status it should not have (see status())
  kProtocol,    // the peer answered, but not as the protocol says
  kSessionExpired,  // the peer no longer knows the session the request named
  kNeedsAuthorization,  // the peer wants credentials that only a person can grant
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
  // An HTTP status error: kind kHTTPStatus with the status beside it.
  static Error HTTPStatus(long status, std::string message) {
    Error e(ErrorKind::kHTTPStatus, std::move(message));
    e.status_ = status;
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The HTTP status of a kHTTPStatus error; 0 otherwise.
  long status() const { return status_; }

  // "context: cause", so the text always holds the whole chain; the kind is the cause's.
  Error Wrap(std::string_view context) const {
    std::string text;
    text.reserve(context.size() + 2 + message_.size());
    text.append(context).append(": ").append(message_);
    Error e(kind_, std::move(text));
    e.status_ = status_;
    return e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  long status_ = 0;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status OK() { return Status(); }

}  // namespace tev
