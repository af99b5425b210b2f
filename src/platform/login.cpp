#include "platform/login.h"

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "net/http.h"
#include "net/url.h"

namespace tev {
namespace {

constexpr const char* kLoginDocument =
    "\n"
    "\t\tmutation Login($email: String!, $password: String!) {\n"
    "\t\t\tlogin(email: $email, password: $password) {\n"
    "\t\t\t\ttoken\n"
    "\t\t\t\tuser {\n"
    "\t\t\t\t\tid\n"
    "\t\t\t\t\temail\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t}";

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The answer's shape; a member of the wrong kind fails the decode.
Status decodeLoginAnswer(const json& j, std::string& token, std::string& firstError, bool& hasErrors) {
  auto wrongKind = [](const char* where, const char* want) {
    return Error(std::string("json: cannot unmarshal into field ") + where + " of type " + want);
  };
  if (j.is_null()) return OK();
  if (!j.is_object()) return wrongKind("response", "object");
  auto data = j.find("data");
  if (data != j.end() && !data->is_null()) {
    if (!data->is_object()) return wrongKind("data", "object");
    auto lg = data->find("login");
    if (lg != data->end() && !lg->is_null()) {
      if (!lg->is_object()) return wrongKind("data.login", "object");
      auto tok = lg->find("token");
      if (tok != lg->end() && !tok->is_null()) {
        if (!tok->is_string()) return wrongKind("data.login.token", "string");
        token = tok->get<std::string>();
      }
      auto user = lg->find("user");
      if (user != lg->end() && !user->is_null()) {
        if (!user->is_object()) return wrongKind("data.login.user", "object");
        for (const char* k : {"id", "email"}) {
          auto v = user->find(k);
          if (v != user->end() && !v->is_null() && !v->is_string())
            return wrongKind(k == std::string("id") ? "data.login.user.id" : "data.login.user.email", "string");
        }
      }
    }
  }
  auto errors = j.find("errors");
  if (errors != j.end() && !errors->is_null()) {
    if (!errors->is_array()) return wrongKind("errors", "array");
    for (const auto& e : *errors) {
      if (e.is_null()) {
        if (!hasErrors) firstError.clear();
        hasErrors = true;
        continue;
      }
      if (!e.is_object()) return wrongKind("errors", "object");
      std::string message;
      auto m = e.find("message");
      if (m != e.end() && !m->is_null()) {
        if (!m->is_string()) return wrongKind("errors.message", "string");
        message = m->get<std::string>();
      }
      if (!hasErrors) firstError = message;
      hasErrors = true;
    }
  }
  return OK();
}

}  // namespace

std::string loginEndpoint(const std::string& baseURL) {
  std::string url = baseURL;
  if (!url.empty() && url.back() == '/') url.pop_back();
  if (url.size() >= 6 && endsWith(url, "/query")) return url;
  return url + "/query";
}

std::string loginBody(const std::string& email, const std::string& password) {
  std::string body = "{\"query\":";
  AppendJSONString(body, kLoginDocument);
  body.append(",\"variables\":{\"email\":");
  AppendJSONString(body, email);
  body.append(",\"password\":");
  AppendJSONString(body, password);
  body.append("}}");
  return body;
}

Result<std::string> login(const std::string& baseURL, const std::string& username, const std::string& password,
                          const LoginOptions& options) {
  std::string endpoint = loginEndpoint(baseURL);
  auto parsed = ParseURL(endpoint);
  if (!parsed) return parsed.error().Wrap("failed to create request");

  HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = loginBody(username, password);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  req.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.connectTimeout);
  HttpClient http;
  auto resp = http.Do(req, options.cancel);
  if (!resp) return resp.error().Wrap("request failed");

  auto token = loginToken(resp->body);
  if (!token) {
    if (token.error().message().rfind("login failed: ", 0) == 0) return token.error();
    // An answer that is not the one expected is mostly a wrong TEV_URL: say what came back from where.
    return Error(token.error().message() + ReplyDetails(*resp, endpoint));
  }
  // A resume logs in again: its token takes the place of the one before.
  SetLogSecret("platform login token", *token);
  return token;
}

Result<std::string> loginToken(std::string_view body) {
  auto answer = ParseFirstJSON(body);
  if (!answer) return answer.error().Wrap("failed to parse response");
  std::string token, firstError;
  bool hasErrors = false;
  Status st = decodeLoginAnswer(*answer, token, firstError, hasErrors);
  if (!st) return st.error().Wrap("failed to parse response");
  if (hasErrors) return Error("login failed: " + CutText(firstError, kMaxQuotedBytes));
  if (token.empty()) return Error("no token received");
  return token;
}

}  // namespace tev
