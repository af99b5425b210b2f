// Runs one GraphQL document against the store: validation of the whole
// document first, then execution, with results and errors in GraphQL's shape.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "schema.h"
#include "store.h"
#include "util.h"

namespace tev::sandbox {

// Where a document comes from: the login endpoint also knows `login` and lets
// anonymous callers use it; the tools run as a logged-in user and never see it.
enum class Surface { Endpoint, Tool };

// Which operation type the caller runs (the query tool runs queries only).
enum class Accept { Any, QueryOnly, MutationOnly };

struct LoginGrant {
  std::string token, userId;
};

struct ExecContext {
  Surface surface = Surface::Tool;
  std::optional<std::string> viewerId;
  Accept accept = Accept::Any;
  std::function<std::optional<LoginGrant>(const std::string& email, const std::string& password)> login;
};

struct ExecResult {
  Json body;  // {"data": ...} and/or {"errors": [{"message": ...}]}
  bool hasErrors = false;
  bool unauthorized = false;  // a failed login or a missing token
};

// variables may be null or an object; anything else is an error in the result.
ExecResult Execute(StoreData& data, std::string_view document, const Json& variables,
                   const std::string& operationName, const ExecContext& context);

}  // namespace tev::sandbox
