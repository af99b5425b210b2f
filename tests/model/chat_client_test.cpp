/*
 * Drives the chat client over real HTTP against a scripted service on loopback and compares its
 * results, its log lines and the exact bytes it sends. The service's handler and the test body
 * share the script, the record of requests and the hold flags under one mutex, with a condition
 * variable that signals in both directions. A fixture test scripts replies or holds requests,
 * makes a client, calls it, then reads the record and the captured log. The record grows for the
 * whole test while the script can be replaced, so table tests compare request counts taken before
 * and after a case. Two tests do without the fixture: one talks to a port whose server is gone,
 * the other checks the retry decision on error values alone.
 */
#include "model/chat_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "test_util.h"

namespace tev {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One scripted answer. The headers come last and default to none, so a row without retry hints
// needs only status, content type and body.
struct Reply {
  Reply() = default;
  Reply(int status, std::string contentType, std::string body, Headers headers = {})
      : status(status), contentType(std::move(contentType)), body(std::move(body)), headers(std::move(headers)) {}

  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  Headers headers;
};

// What one request carried, copied out of the httplib request so that it can be read after the
// handler has returned.
struct Exchange {
  std::string path;
  std::string body;
  // Kept apart from the value because get_header_value gives an empty string for a missing header
  // too.
  bool hasAuthorization = false;
  std::string authorization;
  std::string contentType;
  std::string accept;
};

// The content is pasted in unescaped, so it must already be valid inside a JSON string.
// ReportsTheTokensOfTheAnsweredRequest relies on the usage figures 1 and 2.
std::string okBody(const std::string& content) {
  return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         content + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
}

// The percent sign has to come out unchanged in errors and log lines, so the service's text must
// not serve as a format string on the way. The ~ delimiter is needed because the text holds a
// parenthesis followed by a quote, which would end a plain raw string.
const Reply kOverloaded{503, "application/json", R"~({"error":{"message":"overloaded (100% busy)"}})~"};

// A chat-completions service on loopback that answers from a script (the last
// reply repeats) and records every request; it can hold requests until released.
// want with "{reply}" replaced by what the agent adds about a reply that is not
// the JSON expected: its status, content type and the URL it came from.
std::string withReplyDetails(std::string want, const Reply& reply, const std::string& url) {
  // Only the first marker is replaced, and a text without one comes back unchanged, so table rows
  // of both sorts can go through here.
  size_t at = want.find("{reply}");
  if (at == std::string::npos) return want;
  // 7 is the length of "{reply}". A 502 of type text/html turns "...</html>{reply}" into
  // "...</html> (HTTP status 502, content type "text/html", URL ...)".
  return want.replace(at, 7, " (HTTP status " + std::to_string(reply.status) + ", content type \"" +
                                 reply.contentType + "\", URL " + url + ")");
}

// GoogleTest builds a new fixture for each TEST_F, so script, record, flags, token and log start
// fresh there, but they carry over between the cases of a table inside one test.
class ChatServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turns off Nagle's algorithm, which could hold back small writes and blur the tests that
    // measure time.
    server_.server().set_tcp_nodelay(true);
    // The pattern matches any path, so a request to an unexpected path is still recorded and
    // answered, and the test can compare the path itself.
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      Exchange ex;
      ex.path = req.path;
      ex.body = req.body;
      ex.hasAuthorization = req.has_header("Authorization");
      ex.authorization = req.get_header_value("Authorization");
      ex.contentType = req.get_header_value("Content-Type");
      ex.accept = req.get_header_value("Accept");
      seen_.push_back(std::move(ex));
      // The request is recorded and announced before the wait below, so WaitForRequests can see
      // one that is still being held.
      cv_.notify_all();
      // Waiting gives up the mutex, so the test can call Seen, Script or Release while a request
      // is held. Without a hold the predicate is true at once.
      cv_.wait(lock, [this] { return !hold_ || released_; });
      // The position comes from the number of requests since the test began, not since the last
      // Script call. With two replies the third request gets index min(3, 2) - 1 = 1, the last one
      // again. An empty script answers with a plain success.
      Reply r = replies_.empty() ? Reply{200, "application/json", okBody("ok")}
                                 : replies_[std::min(seen_.size(), replies_.size()) - 1];
      res.status = r.status;
      for (const auto& [name, value] : r.headers) res.set_header(name, value);
      res.set_content(r.body, r.contentType.c_str());
    });
    server_.Start();
  }

  // Release has to come before Stop, so that no handler is still waiting on the condition variable
  // when the server shuts down.
  void TearDown() override {
    Release();
    server_.Stop();
  }

  // Replaces the replies but does not restart the count. A script of several replies therefore
  // begins at its first one only if no request has arrived yet; a script of one reply works at any
  // point.
  void Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_ = std::move(replies);
  }
  // Affects requests that reach the wait after this call. Once Release has run it has no effect,
  // because released_ is not set back within a test.
  void HoldRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  // Lets go the requests held now and those still to come in this test.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n requests have arrived since the start of the test, answered or not. It gives up
  // with false after 5 seconds, so a client that sends nothing cannot hang the test.
  bool WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return seen_.size() >= n; });
  }
  // Returns a copy, because a handler thread may append to the record while the test reads it.
  std::vector<Exchange> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // The settings a test varies on a client. Zero temperature and zero maxTokens leave their
  // members out of the request body, which keeps the expected bodies short.
  struct Options {
    std::string key = "sk-test";
    std::string model = "gpt-test";
    float temperature = 0;
    std::string baseSuffix = "/v1";
    int64_t maxTokens = 0;
    int64_t maxRetries = 3;
    // Short on purpose of speed: with the default of 3 retries the doubled waits add up to 1 + 2 +
    // 4 = 7 ms.
    std::chrono::nanoseconds retryDelay = 1ms;
    std::chrono::nanoseconds timeout{0};
  };
  std::unique_ptr<ChatClient> Make(const Options& o) {
    return NewChatClient(o.key, o.model, o.temperature, server_.URL() + o.baseSuffix, o.maxTokens, o.maxRetries,
                           o.retryDelay, o.timeout);
  }
  // Shorthand for tests that care only about retries; the other settings keep their defaults,
  // including no token limit.
  std::unique_ptr<ChatClient> Make(int64_t maxRetries, std::chrono::nanoseconds retryDelay) {
    Options o;
    o.maxRetries = maxRetries;
    o.retryDelay = retryDelay;
    return Make(o);
  }
  // Holds only for clients made with the default baseSuffix. Tests that change the suffix ask the
  // client for its endpoint instead.
  std::string Endpoint() const { return server_.URL() + "/v1/chat/completions"; }

  // Encodes as {"role":"user","content":"hi"}, the text that the expected bodies below contain.
  static std::vector<ChatMessage> Hi() { return {ChatMessage{"user", "hi", "", "", std::nullopt, {}, ""}}; }

  // A cancelled token stays cancelled, so a table that cancels in one case needs a token of its
  // own for each case or must put the cancelling cases last.
  CancelToken ctx_;
  testing::LogCapture log_;

 private:
  // Guards replies_, seen_, hold_ and released_, which the handler and the test body both use.
  std::mutex mu_;
  // Serves two kinds of waiter: WaitForRequests wakes on a new request, held handlers wake on
  // Release. That is why both sides use notify_all and why each waiter checks its own predicate
  // again.
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  std::vector<Exchange> seen_;
  bool hold_ = false;
  bool released_ = false;
  // Declared last, so it is destroyed first, while the mutex, the condition variable and the
  // record that the handler uses still exist.
  testing::FakeServer server_;
};

// Three retries allow four requests, so the success in fourth place is just reached. The delay
// doubles from 20 ms to 40 and 80, and each line is logged before its wait.
TEST_F(ChatServiceTest, RetriesTransientFailuresWithDoublingDelays) {
  Script({kOverloaded, kOverloaded, kOverloaded, {200, "application/json", okBody("done")}});
  auto llm = Make(3, 20ms);
  auto reply = llm->Chat(ctx_, Hi(), {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Content, "done");
  EXPECT_EQ(Seen().size(), 4u);
  const std::string cause = "error, status code: 503, status: 503 Service Unavailable, message: overloaded (100% busy)";
  EXPECT_THAT(log_.Lines(), ElementsAre("LLM request failed (attempt 1/3): " + cause + ". Retrying in 20ms...",
                                        "LLM request failed (attempt 2/3): " + cause + ". Retrying in 40ms...",
                                        "LLM request failed (attempt 3/3): " + cause + ". Retrying in 80ms..."));
}

// Count and delay belong to the call, not to the client: the second call starts again at attempt
// 1/3 and 5 ms.
TEST_F(ChatServiceTest, PersistentFailureEndsAfterAllAttemptsAndNextCallStartsAfresh) {
  Script({kOverloaded});
  auto llm = Make(3, 5ms);
  const std::string cause = "error, status code: 503, status: 503 Service Unavailable, message: overloaded (100% busy)";
  for (int call = 0; call < 2; call++) {
    SCOPED_TRACE(call);
    log_.Clear();
    auto reply = llm->Chat(ctx_, Hi(), {});
    ASSERT_FALSE(reply);
    // The number in the message is the count of requests sent, maxRetries + 1, while the log lines
    // count up to maxRetries. Both are fixed texts here.
    EXPECT_EQ(reply.error().message(), "failed to create chat completion after 4 retries: " + cause);
    EXPECT_THAT(log_.Lines(), ElementsAre(AllOf(HasSubstr("(attempt 1/3)"), HasSubstr("Retrying in 5ms...")),
                                          AllOf(HasSubstr("(attempt 2/3)"), HasSubstr("Retrying in 10ms...")),
                                          AllOf(HasSubstr("(attempt 3/3)"), HasSubstr("Retrying in 20ms..."))));
  }
  // Two calls of four requests each.
  EXPECT_EQ(Seen().size(), 8u);
}

// Zero retries still means one request, while any negative number sends none. The count in the
// message stops at 0, so -7 reads the same as -1.
TEST_F(ChatServiceTest, AttemptCountsAtTheLowEnd) {
  struct Case {
    int64_t maxRetries;
    std::string wantErr;
    size_t wantRequests;
  } cases[] = {
      {0,
       "failed to create chat completion after 1 retries: error, status code: 503, status: 503 Service Unavailable, "
       "message: overloaded (100% busy)",
       1},
      {-1, "failed to create chat completion after 0 retries: no attempt was made", 0},
      {-7, "failed to create chat completion after 0 retries: no attempt was made", 0},
  };
  Script({kOverloaded});
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxRetries);
    log_.Clear();
    // With a delay of 10 seconds an unwanted back-off would also be plain from the running time;
    // the empty log below shows that none was announced.
    auto reply = Make(c.maxRetries, 10s)->Chat(ctx_, Hi(), {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.wantErr);
    EXPECT_TRUE(log_.Lines().empty());
    // Seen covers the whole test, so each case subtracts the count reached by the one before.
    EXPECT_EQ(Seen().size() - before, c.wantRequests);
    before = Seen().size();
  }
}

// Status decides between one request and retries: 408, 409, 429 and 502 are repeated here, 400,
// 401, 403 and 404 are not, whatever numbers or words the message holds. The text is "message:"
// when the content type is JSON and the body has an error object, even one without a message.
// Otherwise the body is quoted and the reply's details follow. Quotes are cut at kMaxQuotedBytes
// and then give the full size: one byte over the limit reads 4097, and 3 << 20 bytes read 3145728.
TEST_F(ChatServiceTest, ErrorStatusesAreClassifiedAndDescribed) {
  const std::string once = "failed to create chat completion: ";
  // The clients below are made with 2 retries, so a persistent transient failure ends after 3
  // requests.
  const std::string retried = "failed to create chat completion after 3 retries: ";
  struct Case {
    const char* name;
    Reply reply;
    // May end in {reply}, which withReplyDetails fills in at comparison time, because the server's
    // URL is not known when the row is written.
    std::string wantErr;
    size_t wantRequests;
  } cases[] = {
      {"rejected key",
       {401, "application/json",
        R"({"error":{"message":"Incorrect API key provided: sk-test","type":"invalid_request_error"}})"},
       once + "error, status code: 401, status: 401 Unauthorized, message: Incorrect API key provided: sk-test",
       1},
      {"html gateway page",
       {502, "text/html", "<html><body>Bad gateway</body></html>"},
       retried + "error, status code: 502, status: 502 Bad Gateway, body: <html><body>Bad gateway</body></html>{reply}",
       3},
      {"json with charset",
       {400, "application/json; charset=utf-8", R"({"error":{"message":"bad request"}})"},
       once + "error, status code: 400, status: 400 Bad Request, message: bad request",
       1},
      {"json without error object",
       {400, "application/json", R"({"detail":"nope"})"},
       once + R"(error, status code: 400, status: 400 Bad Request, body: {"detail":"nope"}{reply})",
       1},
      {"error member that is text",
       {400, "application/json", R"({"error":"flat"})"},
       once + R"(error, status code: 400, status: 400 Bad Request, body: {"error":"flat"}{reply})",
       1},
      {"json body labelled as text",
       {400, "text/plain", R"({"error":{"message":"m"}})"},
       once + R"(error, status code: 400, status: 400 Bad Request, body: {"error":{"message":"m"}}{reply})",
       1},
      {"json content type, broken body",
       {400, "application/json", "{not json"},
       once + "error, status code: 400, status: 400 Bad Request, body: {not json{reply}",
       1},
      {"error object without message",
       {403, "application/json", R"({"error":{"code":"denied"}})"},
       once + "error, status code: 403, status: 403 Forbidden, message: ",
       1},
      {"unknown model",
       {404, "application/json", R"({"error":{"message":"The model gpt-x does not exist"}})"},
       once + "error, status code: 404, status: 404 Not Found, message: The model gpt-x does not exist",
       1},
      {"number inside a message does not make it transient",
       {400, "application/json", R"({"error":{"message":"limit is 5000 tokens"}})"},
       once + "error, status code: 400, status: 400 Bad Request, message: limit is 5000 tokens",
       1},
      {"context length exceeded",
       {400, "application/json",
        R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, your messages )"
        R"(resulted in 135000 tokens.","type":"invalid_request_error","code":"context_length_exceeded"}})"},
       once + "error, status code: 400, status: 400 Bad Request, message: This model's maximum context length is "
              "128000 tokens. However, your messages resulted in 135000 tokens.",
       1},
      {"words of a timeout and a rate limit in a 400",
       {400, "application/json", R"({"error":{"message":"rate limit: timeout while too many requests"}})"},
       once + "error, status code: 400, status: 400 Bad Request, message: rate limit: timeout while too many requests",
       1},
      {"conflict",
       {409, "application/json", R"({"error":{"message":"busy"}})"},
       retried + "error, status code: 409, status: 409 Conflict, message: busy",
       3},
      {"reason phrase holds timeout",
       {408, "text/plain", "slow"},
       retried + "error, status code: 408, status: 408 Request Timeout, body: slow{reply}",
       3},
      {"rate limited",
       {429, "application/json", R"({"error":{"message":"Rate limit reached"}})"},
       retried + "error, status code: 429, status: 429 Too Many Requests, message: Rate limit reached",
       3},
      {"body at the quoting limit",
       {400, "text/plain", std::string(kMaxQuotedBytes, 'b')},
       once + "error, status code: 400, status: 400 Bad Request, body: " + std::string(kMaxQuotedBytes, 'b') + "{reply}",
       1},
      {"body one past the quoting limit",
       {400, "text/plain", std::string(kMaxQuotedBytes + 1, 'b')},
       once + "error, status code: 400, status: 400 Bad Request, body: " + std::string(kMaxQuotedBytes, 'b') +
           "... (4097 bytes){reply}",
       1},
      {"long error message",
       {400, "application/json", R"({"error":{"message":")" + std::string(3 << 20, 'm') + R"("}})"},
       once + "error, status code: 400, status: 400 Bad Request, message: " + std::string(kMaxQuotedBytes, 'm') +
           "... (3145728 bytes)",
       1},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single reply makes the position irrelevant, so the requests of earlier cases do not shift
    // what this case receives.
    Script({c.reply});
    auto llm = Make(2, 1ms);
    auto reply = llm->Chat(ctx_, Hi(), {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), withReplyDetails(c.wantErr, c.reply, llm->endpoint()));
    EXPECT_EQ(Seen().size() - before, c.wantRequests);
    before = Seen().size();
  }
}

// The URL in the details may hold a retryable pattern (a port 5000, a path with
// "timeout"); only the service's own words decide about a retry.
TEST_F(ChatServiceTest, ReplyDetailsDoNotMakeAnErrorTransient) {
  Options o;
  o.maxRetries = 3;
  o.retryDelay = 1ms;
  // The client appends its own path to this one, which is why the endpoint checked below ends in
  // the completions path twice. The part "timeout-5000" holds both the word "timeout" and the
  // digits 500, each of which counts as transient in plain error text.
  o.baseSuffix = "/timeout-5000/v1/chat/completions";
  // One error status and one success with an unusable body, since both kinds of failure carry the
  // URL in their text.
  for (const Reply& reply : {Reply{404, "text/plain", "404 page not found"}, Reply{200, "text/html", "<html/>"}}) {
    SCOPED_TRACE(reply.body);
    size_t before = Seen().size();
    Script({reply});
    auto llm = Make(o);
    auto got = llm->Chat(ctx_, Hi(), {});
    ASSERT_FALSE(got);
    // rfind with position 0 tests for a prefix. The wording without "after N retries" marks an
    // error that was judged permanent.
    EXPECT_EQ(got.error().message().rfind("failed to create chat completion: ", 0), 0u) << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(", URL " + llm->endpoint() + ")")) << got.error().message();
    EXPECT_TRUE(llm->endpoint().ends_with("/timeout-5000/v1/chat/completions/chat/completions"))
        << got.error().message();
    EXPECT_EQ(Seen().size() - before, 1u);
  }
  // The log is not cleared between the replies, so this covers both.
  EXPECT_TRUE(log_.Lines().empty());
}

// Even with 3 retries allowed, each row costs exactly one request: a reply that arrived but cannot
// be used would not improve by asking again. The checks cover an error object under a success
// status, missing choices, a finish_reason of exactly "length" on the first choice, and members of
// the wrong JSON kind, which are named by their path. A 302 with a good body counts as an answer.
TEST_F(ChatServiceTest, SuccessBodiesAreCheckedButNeverRetried) {
  const std::string once = "failed to create chat completion: ";
  struct Case {
    const char* name;
    Reply reply;
    std::string wantErr;  // empty: success with content "fine"
  } cases[] = {
      {"error object under a success status",
       {200, "application/json", R"({"error":{"message":"quota","type":"insufficient_quota"}})"},
       once + "model service error: quota"},
      {"empty choices", {200, "application/json", R"({"choices":[],"usage":{"total_tokens":3}})"}, "no response choices returned"},
      {"null body", {200, "application/json", "null"}, "no response choices returned"},
      {"cut off by the token limit",
       {200, "application/json",
        R"({"choices":[{"message":{"role":"assistant","content":"cut"},"finish_reason":"length"}],)"
        R"("usage":{"prompt_tokens":12,"completion_tokens":50,"total_tokens":62}})"},
       "response truncated: model hit token limit (finish_reason: length). Consider increasing OPENAI_MAX_TOKENS "
       "(current: 50). Usage: prompt=12, completion=50, total=62"},
      {"finish reason compared byte for byte",
       {200, "application/json",
        R"({"choices":[{"message":{"role":"assistant","content":"fine"},"finish_reason":"Length"}]})"},
       ""},
      {"only the first choice counts",
       {200, "application/json",
        R"({"choices":[{"message":{"content":"fine"},"finish_reason":"stop"},)"
        R"({"message":{"content":"cut"},"finish_reason":"length"}]})"},
       ""},
      {"redirect status is decoded", {302, "application/json", okBody("fine")}, ""},
      {"content of the wrong kind",
       {200, "application/json", R"({"choices":[{"message":{"content":5}}]})"},
       once + "json: cannot unmarshal number into field choices.message.content of type string{reply}"},
      {"choices of the wrong kind",
       {200, "application/json", R"({"choices":"many"})"},
       once + "json: cannot unmarshal string into field choices of type array{reply}"},
      {"usage of the wrong kind",
       {200, "application/json", R"({"choices":[{"message":{"content":"x"}}],"usage":{"total_tokens":"lots"}})"},
       once + "json: cannot unmarshal string into field usage.total_tokens of type int64{reply}"},
      {"body not an object", {200, "application/json", "[1]"}, once + "json: cannot unmarshal array into response of type object{reply}"},
      {"body not json", {200, "text/html", "<html>ok</html>"}, once + ParseJSON("<html>ok</html>").error().message() + "{reply}"},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script({c.reply});
    Options o;
    // Appears in the truncation message as "(current: 50)"; it is the configured limit, not the
    // completion figure of the usage.
    o.maxTokens = 50;
    auto llm = Make(o);
    auto reply = llm->Chat(ctx_, Hi(), {});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->Content, "fine");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), withReplyDetails(c.wantErr, c.reply, llm->endpoint()));
    }
    EXPECT_EQ(Seen().size() - before, 1u);
    before = Seen().size();
  }
  // Checked once for the whole table, as no case clears the log.
  EXPECT_TRUE(log_.Lines().empty());
}

// A gateway's error inside a 200 reply is tried again when its code or type
// says so, and never because of its words.
TEST_F(ChatServiceTest, ErrorInsideASuccessReplyIsRetriedWhenItsCodeSaysTransient) {
  // With 3 retries allowed, a transient error costs 4 requests and a permanent one 1. The deciding
  // value may be a type, a code name, a number or a number in a string; the row whose message says
  // "rate limit, timeout, 503" stays at one request because its type is a client error.
  struct Case {
    const char* name;
    // The error object alone; the loop wraps it in a reply body and also reads the expected
    // message out of it.
    std::string error;
    size_t wantRequests;
  } cases[] = {
      {"server_error type", R"({"message":"The server had an error","type":"server_error"})", 4},
      {"rate_limit_exceeded code", R"({"message":"Slow down","code":"rate_limit_exceeded"})", 4},
      {"numeric 429", R"({"message":"Busy","code":429})", 4},
      {"numeric 502", R"({"message":"Bad gateway","code":502})", 4},
      {"5xx as a string", R"({"message":"Unavailable","code":"503"})", 4},
      {"invalid request with retry words", R"({"message":"rate limit, timeout, 503","type":"invalid_request_error"})",
       1},
      {"code 400", R"({"message":"Bad model","code":400})", 1},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Script({{200, "application/json", R"({"error":)" + c.error + "}"}});
    auto reply = Make(3, 1ms)->Chat(ctx_, Hi(), {});
    ASSERT_FALSE(reply);
    const std::string cause = "model service error: " + json::parse(c.error)["message"].get<std::string>();
    if (c.wantRequests > 1) {
      EXPECT_EQ(reply.error().message(), "failed to create chat completion after 4 retries: " + cause);
      // Fatal on a mismatch, because the next line indexes the first log line.
      ASSERT_EQ(log_.Lines().size(), 3u);
      EXPECT_EQ(log_.Lines()[0], "LLM request failed (attempt 1/3): " + cause + ". Retrying in 1ms...");
    } else {
      EXPECT_EQ(reply.error().message(), "failed to create chat completion: " + cause);
      EXPECT_TRUE(log_.Lines().empty());
    }
    EXPECT_EQ(Seen().size() - before, c.wantRequests);
    before = Seen().size();
  }
}

// Null content becomes an empty string, and members the client does not model, such as annotations
// and logprobs, are passed over. The second tool call lacks index, type and arguments, which shows
// how absent members are kept.
TEST_F(ChatServiceTest, ReturnsTheFirstMessageAsReceived) {
  Script({{200, "application/json",
           R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":"no","name":"bot",)"
           R"("function_call":{"name":"old","arguments":"{}"},"annotations":[],)"
           R"("tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"a.b","arguments":"{\"x\":1}"}},)"
           R"({"id":"call_2","function":{"name":"c"}}]},"finish_reason":"tool_calls","logprobs":null}],"system_fingerprint":"fp"})"}});
  auto reply = Make(0, 1ms)->Chat(ctx_, Hi(), {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Role, "assistant");
  EXPECT_EQ(reply->Content, "");
  EXPECT_EQ(reply->Refusal, "no");
  EXPECT_EQ(reply->Name, "bot");
  ASSERT_TRUE(reply->FunctionCall);
  EXPECT_EQ(reply->FunctionCall->Name, "old");
  ASSERT_EQ(reply->ToolCalls.size(), 2u);
  // An index of 0 must stay distinct from no index: the first call sent one and the second did
  // not.
  EXPECT_EQ(reply->ToolCalls[0].Index, std::optional<int64_t>(0));
  EXPECT_EQ(reply->ToolCalls[0].ID, "call_1");
  EXPECT_EQ(reply->ToolCalls[0].Function.Name, "a.b");
  EXPECT_EQ(reply->ToolCalls[0].Function.Arguments, R"({"x":1})");
  EXPECT_FALSE(reply->ToolCalls[1].Index);
  EXPECT_EQ(reply->ToolCalls[1].Function.Name, "c");
  // The message goes back to the service in the next request, so its encoding matters. An absent
  // index and empty arguments are left out, while an empty type and empty content are written as
  // "".
  EXPECT_EQ(EncodeChatMessage(*reply),
            R"({"role":"assistant","content":"","refusal":"no","name":"bot","function_call":{"name":"old","arguments":"{}"},)"
            R"("tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"a.b","arguments":"{\"x\":1}"}},)"
            R"({"id":"call_2","type":"","function":{"name":"c"}}]})");
}

// The agent's per-event figures are the sums of what each answered request
// reports; a failed request adds nothing.
TEST_F(ChatServiceTest, ReportsTheTokensOfTheAnsweredRequest) {
  ChatTranscript hi;
  hi.Add(Hi()[0]);
  // The figure -1 in a row means that the usage was not touched.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool ok;
    int64_t prompt, completion;
  } cases[] = {
      {"answered", {{200, "application/json", okBody("ok")}}, true, 1, 2},
      {"no usage member", {{200, "application/json", R"({"choices":[{"message":{"content":"x"}}]})"}}, true, 0, 0},
      {"cut at the token limit",
       {{200, "application/json",
         R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":50}})"}},
       false, 12, 50},
      {"refused", {{400, "application/json", R"({"error":{"message":"bad"}})"}}, false, -1, -1},
  };
  // One reply a case: the script's last reply answers every later request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.replies);
    // Starts at -1 so that "set to zero" and "left alone" differ. A success without a usage member
    // must give 0 and 0, a refused request must leave -1. A reply cut at the token limit is an
    // error but still reports its 12 and 50, since those tokens were used.
    ChatUsage usage{-1, -1, -1};
    auto reply = Make(0, 1ms)->ChatEncoded(ctx_, hi, "", &usage);
    EXPECT_EQ(static_cast<bool>(reply), c.ok);
    EXPECT_EQ(usage.PromptTokens, c.prompt);
    EXPECT_EQ(usage.CompletionTokens, c.completion);
  }
}

// A service that sends "arguments" as the object itself had its whole reply refused.
TEST_F(ChatServiceTest, ArgumentsSentAsAnObjectAreTakenAsTheirText) {
  // The first call below takes the first reply and the second call the second, so the order of the
  // two calls matters.
  Script({{200, "application/json",
           R"({"choices":[{"message":{"role":"assistant","tool_calls":[)"
           R"({"id":"c1","type":"function","function":{"name":"q","arguments":{"b":[1,{"x":null}],"a":"t"}}},)"
           R"({"id":"c2","type":"function","function":{"name":"r","arguments":""}},)"
           R"({"id":"c3","type":"function","function":{"name":"s","arguments":null}}]},"finish_reason":"tool_calls"}]})"},
          {200, "application/json", R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":[1]}}]}}]})"}});
  auto reply = Make(0, 1ms)->Chat(ctx_, Hi(), {});
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->ToolCalls.size(), 3u);
  // The reply has "b" before "a" and the result has them sorted: the text is written from the
  // parsed value, not copied from the bytes received.
  EXPECT_EQ(reply->ToolCalls[0].Function.Arguments, R"({"a":"t","b":[1,{"x":null}]})");
  // Both say "no arguments" to the tool call's parser.
  EXPECT_EQ(reply->ToolCalls[1].Function.Arguments, "");
  EXPECT_EQ(reply->ToolCalls[2].Function.Arguments, "");
  // Other kinds still fail the reply, as before.
  auto list = Make(0, 1ms)->Chat(ctx_, Hi(), {});
  ASSERT_FALSE(list);
  // The path runs through every level down to arguments, so the message tells which member had the
  // wrong kind.
  EXPECT_NE(list.error().message().find("cannot unmarshal array into field choices.message.tool_calls.function.arguments"),
            std::string::npos)
      << list.error().message();
}

// Plays a full tool round: question, assistant's tool call, tool result, answer. Comparing the
// whole body pins member order, escaping and which empty members are dropped.
TEST_F(ChatServiceTest, SendsTheConversationByteForByte) {
  Script({{200, "application/json",
           R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1",)"
           R"("type":"function","function":{"name":"graphql_query","arguments":"{\"query\":\"{ tasks { id } }\"}"}}]},)"
           R"("finish_reason":"tool_calls"}]})"},
          {200, "application/json", okBody("done")}});
  Options o;
  // As a float this is not exactly 0.7; the body has to show the shortest form, 0.7, and not the
  // digits of its widened double value.
  o.temperature = 0.7f;
  o.maxTokens = 1000;
  auto llm = Make(o);

  // What the agent's bridge makes of two MCP tools (ToolBridgeTest holds it to that).
  const std::vector<FunctionTool> tools{
      {"function", "graphql_query", "Run a query", false,
       json::parse(R"({"properties":{"query":{"description":"GraphQL text","type":"string"}},"required":["query"],"type":"object"})")},
      {"function", "fs.list", "", false, json::parse(R"({"properties":{},"type":"object"})")},
  };
  std::vector<ChatMessage> messages{
      {"system", "You are Ada.", "", "", std::nullopt, {}, ""},
      {"user", "Task \"42\" changed\n", "", "", std::nullopt, {}, ""},
  };
  auto first = llm->Chat(ctx_, messages, tools);
  ASSERT_TRUE(first) << first.error().message();
  // The assistant's message goes back as the client returned it, so the null content of the reply
  // is sent as "" and the tool call keeps its index.
  messages.push_back(*first);
  // The last member is the id of the tool call this result answers; it must equal the id in the
  // assistant's message before it.
  messages.push_back({"tool", R"({"data":{}})", "", "", std::nullopt, {}, "call_1"});
  auto second = llm->Chat(ctx_, messages, tools);
  ASSERT_TRUE(second) << second.error().message();

  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/chat/completions");
  // Only the second body is compared, because it repeats the whole conversation. The members come
  // in the order model, messages, max_tokens, temperature, tools, and the second tool's empty
  // description is left out.
  EXPECT_EQ(seen[1].body,
            R"({"model":"gpt-test","messages":[{"role":"system","content":"You are Ada."},)"
            R"({"role":"user","content":"Task \"42\" changed\n"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"index":0,"id":"call_1","type":"function",)"
            R"("function":{"name":"graphql_query","arguments":"{\"query\":\"{ tasks { id } }\"}"}}]},)"
            R"({"role":"tool","content":"{\"data\":{}}","tool_call_id":"call_1"}],)"
            R"("max_tokens":1000,"temperature":0.7,)"
            R"("tools":[{"type":"function","function":{"name":"graphql_query","description":"Run a query",)"
            R"("parameters":{"properties":{"query":{"description":"GraphQL text","type":"string"}},"required":["query"],"type":"object"}}},)"
            R"({"type":"function","function":{"name":"fs.list","parameters":{"properties":{},"type":"object"}}}]})");
}

// A zero temperature is left out also when it is negative zero, which compares equal to 0. An
// empty list of tools leaves out the tools member, while an empty parameters object is still sent.
TEST_F(ChatServiceTest, LeavesOutZeroAndEmptyMembers) {
  const std::string head = R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}])";
  const std::vector<FunctionTool> oneTool{{"function", "t", "", false, json::object()}};
  struct Case {
    const char* name;
    int64_t maxTokens;
    float temperature;
    bool withTool;
    std::string wantBody;
  } cases[] = {
      {"all zero", 0, 0, false, head + "}"},
      {"token limit", 256, 0, false, head + R"(,"max_tokens":256})"},
      {"float temperature in shortest form", 0, 1.1f, false, head + R"(,"temperature":1.1})"},
      {"negative zero temperature", 0, -0.0f, false, head + "}"},
      {"tool without description", 0, 0, true,
       head + R"(,"tools":[{"type":"function","function":{"name":"t","parameters":{}}}]})"},
      {"everything", 7, 0.25f, true,
       head + R"(,"max_tokens":7,"temperature":0.25,"tools":[{"type":"function","function":{"name":"t","parameters":{}}}]})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.maxTokens = c.maxTokens;
    o.temperature = c.temperature;
    auto reply = Make(o)->Chat(ctx_, Hi(), c.withTool ? oneTool : std::vector<FunctionTool>{});
    ASSERT_TRUE(reply) << reply.error().message();
    auto seen = Seen();
    // Each case adds exactly one request, so n is both the running count and proof that back()
    // belongs to this case.
    ASSERT_EQ(seen.size(), ++n);
    EXPECT_EQ(seen.back().body, c.wantBody);
  }
}

// A body up to kJoinedBodyBytes goes in one piece with the request's head, a
// larger one in pieces from where they lie; both arrive byte for byte, the tools
// array among them.
TEST_F(ChatServiceTest, BodiesOnBothSidesOfTheJoinedSizeArriveByteForByte) {
  const std::vector<FunctionTool> oneTool{{"function", "t", "", false, json::object()}};
  const std::string tools = R"(,"tools":[{"type":"function","function":{"name":"t","parameters":{}}}]})";
  // Returns a message with that many bytes of content together with the complete body expected for
  // it.
  auto bodyFor = [&](size_t contentBytes) {
    ChatMessage m{"user", std::string(contentBytes, 'x'), "", "", std::nullopt, {}, ""};
    return std::make_pair(m, R"({"model":"gpt-test","messages":[)" + EncodeChatMessage(m) + "]" + tools);
  };
  // Each 'x' takes one byte in the JSON, so the body grows by exactly the content size.
  // Subtracting the body length for empty content gives the content that makes the body
  // kJoinedBodyBytes long.
  const size_t atBound = kJoinedBodyBytes - bodyFor(0).second.size();
  size_t n = 0;
  // Empty content, a body exactly at the bound, one byte past it, and 1 MiB of content.
  for (size_t contentBytes : {size_t(0), atBound, atBound + 1, size_t(1) << 20}) {
    SCOPED_TRACE(contentBytes);
    auto [message, want] = bodyFor(contentBytes);
    auto reply = Make(Options{})->Chat(ctx_, {message}, oneTool);
    ASSERT_TRUE(reply) << reply.error().message();
    auto seen = Seen();
    ASSERT_EQ(seen.size(), ++n);
    EXPECT_EQ(seen.back().body.size(), want.size());
    // Compared as a plain condition so that a failure does not print up to a megabyte of text; the
    // sizes above give the first hint.
    EXPECT_TRUE(seen.back().body == want);
  }
}

// With an empty key the header must be missing altogether, not sent as "Bearer " with nothing
// after it.
TEST_F(ChatServiceTest, SendsBearerKeyOnlyWhenSet) {
  struct Case {
    std::string key;
    bool wantAuthorization;
  } cases[] = {{"sk-abc", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Options o;
    o.key = c.key;
    auto reply = Make(o)->Chat(ctx_, Hi(), {});
    ASSERT_TRUE(reply) << reply.error().message();
    Exchange ex = Seen().back();
    EXPECT_EQ(ex.hasAuthorization, c.wantAuthorization);
    if (c.wantAuthorization) {
      EXPECT_EQ(ex.authorization, "Bearer " + c.key);
    }
    EXPECT_EQ(ex.contentType, "application/json");
    EXPECT_EQ(ex.accept, "application/json");
  }
}

// Any number of trailing slashes goes, so "/v1//" and "/v1" give the same path, and a base of only
// "/" acts like an empty suffix.
TEST_F(ChatServiceTest, TrailingSlashesOfTheBaseURLAreRemoved) {
  struct Case {
    std::string suffix;
    std::string wantPath;
  } cases[] = {
      {"/v1", "/v1/chat/completions"}, {"/v1/", "/v1/chat/completions"}, {"/v1//", "/v1/chat/completions"},
      {"", "/chat/completions"},       {"/", "/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    Options o;
    o.baseSuffix = c.suffix;
    auto llm = Make(o);
    // No script is set, so the fixture's default success answers; only the recorded path matters.
    ASSERT_TRUE(llm->TestConnection(ctx_));
    EXPECT_EQ(Seen().back().path, c.wantPath);
  }
  // An empty base URL selects the public OpenAI endpoint. The client is only built and asked for
  // its endpoint, so nothing is sent.
  EXPECT_EQ(NewChatClient("k", "m", 0, "", 0, 3, 1s)->endpoint(), "https://api.openai.com/v1/chat/completions");
}

// The connectivity check is looser than Chat about what it accepts, as empty choices and a cut-off
// reply pass, but an error object inside a 200 still fails it. It makes one attempt even for a
// 503, although the client allows 3 retries.
TEST_F(ChatServiceTest, TestConnectionSendsOneFixedRequest) {
  struct Case {
    const char* name;
    Reply reply;
    std::string wantErr;  // empty: success
  } cases[] = {
      {"empty choices count as success", {200, "application/json", R"({"choices":[]})"}, ""},
      {"cut-off reply counts as success",
       {200, "application/json", R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})"},
       ""},
      {"transient failure is not retried",
       kOverloaded,
       "failed to connect to OpenAI API: error, status code: 503, status: 503 Service Unavailable, message: "
       "overloaded (100% busy)"},
      {"rejected key",
       {401, "application/json", R"({"error":{"message":"bad key"}})"},
       "failed to connect to OpenAI API: error, status code: 401, status: 401 Unauthorized, message: bad key"},
      {"success body that is not json",
       {200, "text/html", "<html/>"},
       "failed to connect to OpenAI API: " + ParseJSON("<html/>").error().message() + "{reply}"},
      {"error page", {404, "text/plain", "404 page not found"},
       "failed to connect to OpenAI API: error, status code: 404, status: 404 Not Found, body: 404 page not found{reply}"},
      {"error inside a success",
       {200, "application/json", R"({"error":{"message":"model not found","type":"invalid_request_error"}})"},
       "failed to connect to OpenAI API: model service error: model not found"},
  };
  Options o;
  // Neither this temperature nor the limit of 50 may show up in the request: the body compared
  // below has a fixed limit of 100 and no temperature.
  o.temperature = 0.7f;
  o.maxTokens = 50;
  auto llm = Make(o);
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script({c.reply});
    Status st = llm->TestConnection(ctx_);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), withReplyDetails(c.wantErr, c.reply, llm->endpoint()));
    }
    auto seen = Seen();
    ASSERT_EQ(seen.size(), ++n);
    EXPECT_EQ(seen.back().body, R"({"model":"gpt-test","messages":[{"role":"user","content":"Hello"}],"max_tokens":100})");
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// libcurl words a refused connection "Couldn't connect to server", which holds
// none of the retryable patterns; the transport error must carry the system's text.
TEST(LLMTest, RefusedConnectionIsReportedAndRetried) {
  std::string url;
  {
    // Started only to obtain a port; at the end of this block the server is destroyed, so
    // connections to that port are refused.
    testing::FakeServer closed;
    closed.Start();
    url = closed.URL();
  }
  const std::string transport = "Post \"" + url + "/chat/completions\": ";
  CancelToken ctx;
  testing::LogCapture log;

  // The client allows 3 retries, yet the connectivity check neither repeats the request nor logs
  // anything.
  Status st = NewChatClient("k", "m", 0, url, 0, 3, 1ms)->TestConnection(ctx);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to connect to OpenAI API: " + transport));
  EXPECT_THAT(st.error().message(), HasSubstr("Connection refused"));
  EXPECT_TRUE(log.Lines().empty());

  // One retry allowed, so two attempts and a single log line between them.
  auto reply = NewChatClient("k", "m", 0, url, 0, 1, 1ms)->Chat(ctx, {{"user", "hi", "", "", std::nullopt, {}, ""}}, {});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), StartsWith("failed to create chat completion after 2 retries: " + transport));
  EXPECT_THAT(log.Lines(), ElementsAre(AllOf(StartsWith("LLM request failed (attempt 1/1): " + transport),
                                             HasSubstr("Connection refused"), HasSubstr(". Retrying in 1ms..."))));
}

// The token is looked at before the first attempt: nothing reaches the service and nothing is
// retried. The text differs from that of a cancel during a retry wait.
TEST_F(ChatServiceTest, CancelledTokenSendsNothing) {
  ctx_.Cancel();
  auto reply = Make(3, 1ms)->Chat(ctx_, Hi(), {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "context canceled: context canceled");
  EXPECT_TRUE(Seen().empty());
}

// A cancelled request counts as retryable by its text. With retries left, Chat therefore logs the
// retry, and then its wait ends at once because the token is cancelled. With none left, the
// transport error itself is returned and nothing is logged.
TEST_F(ChatServiceTest, CancelAbortsARequestInFlight) {
  HoldRequests();
  struct Case {
    int64_t maxRetries;
    std::string wantErr;
    size_t wantLogLines;
  } cases[] = {
      {3, "context canceled during retry wait: context canceled", 1},
      {0, "failed to create chat completion after 1 retries: Post \"" + Endpoint() + "\": context canceled", 0},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxRetries);
    log_.Clear();
    // A new token for each case, since the first case leaves its token cancelled.
    CancelToken ctx;
    Options o;
    o.maxRetries = c.maxRetries;
    o.retryDelay = 10s;
    o.timeout = 30s;  // a time limit does not delay the abort
    auto llm = Make(o);
    // The capture raises n on this thread before the new thread starts, and want keeps its own
    // copy. Waiting for the request to be recorded makes sure the cancel hits one in flight and
    // not one yet to be sent.
    std::thread canceller([&, want = ++n] {
      if (WaitForRequests(want)) ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto reply = llm->Chat(ctx, Hi(), {});
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before any ASSERT, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.wantErr);
    // Far below both the 10 s delay and the 30 s time limit, so neither of them can have ended the
    // call.
    EXPECT_LT(elapsed, 2s);
    EXPECT_EQ(Seen().size(), n);
    auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), c.wantLogLines);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0], "LLM request failed (attempt 1/3): Post \"" + Endpoint() +
                              "\": context canceled. Retrying in 10s...");
    }
  }
}

// A service that takes the request and never answers: each attempt ends at the
// time limit with a retryable "timeout" error, so Chat retries and then gives up.
TEST_F(ChatServiceTest, TimeLimitEndsARequestThatIsNeverAnswered) {
  // Nothing releases the requests until TearDown, so only the client's time limit can end an
  // attempt.
  HoldRequests();
  Options o;
  o.maxRetries = 2;
  o.timeout = 100ms;
  auto llm = Make(o);

  auto start = std::chrono::steady_clock::now();
  auto reply = llm->Chat(ctx_, Hi(), {});
  // Three attempts of 100 ms with waits of 1 and 2 ms take about 0.3 s; the wide margin is for
  // slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(reply);
  const std::string& text = reply.error().message();
  EXPECT_THAT(text, StartsWith("failed to create chat completion after 3 retries: Post \"" + Endpoint() + "\": "));
  EXPECT_THAT(text, HasSubstr("timeout"));
  EXPECT_TRUE(isRetryableError(&reply.error()));
  EXPECT_EQ(Seen().size(), 3u);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], AllOf(StartsWith("LLM request failed (attempt 1/2): Post"), HasSubstr("timeout"),
                              HasSubstr(". Retrying in 1ms...")));

  start = std::chrono::steady_clock::now();
  // The same client's time limit holds for the connectivity check as well, which adds the fourth
  // request.
  Status st = llm->TestConnection(ctx_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              AllOf(StartsWith("failed to connect to OpenAI API: Post \"" + Endpoint() + "\": "), HasSubstr("timeout")));
  EXPECT_EQ(Seen().size(), 4u) << "the connectivity test is one attempt";
}

// Each way a request fails carries its kind out of the client and through a
// caller's Wrap, so a retry or a reconnection can decide on it instead of the text.
TEST_F(ChatServiceTest, FailuresCarryTheirKindThroughWrap) {
  std::string refusedURL;
  {
    testing::FakeServer closed;
    closed.Start();
    refusedURL = closed.URL();
  }
  struct Case {
    const char* name;
    // A function rather than a stored result, so that each case sets up its script or hold only
    // when its turn comes.
    std::function<Result<ChatMessage>()> chat;
    ErrorKind want;
    // Stays 0 for failures that are not an HTTP error status, including a 200 whose body cannot be
    // used.
    long status = 0;
  };
  Options timed;
  timed.maxRetries = 0;
  timed.timeout = 100ms;
  // The order matters. Holding starts at the time-out case and is not lifted, so the cases that
  // need an answer come first, and the cancelled token affects everything after it, so the
  // cancelling cases come last.
  const Case cases[] = {
      {"HTTP 503", [&] {
         Script({kOverloaded});
         return Make(0, 1ms)->Chat(ctx_, Hi(), {});
       }, ErrorKind::kHTTPStatus, 503},
      {"HTTP 401 with a body that is not JSON", [&] {
         Script({{401, "text/html", "<html>no</html>"}});
         return Make(0, 1ms)->Chat(ctx_, Hi(), {});
       }, ErrorKind::kHTTPStatus, 401},
      {"a body that is not JSON", [&] {
         Script({{200, "text/html", "<html>hi</html>"}});
         return Make(0, 1ms)->Chat(ctx_, Hi(), {});
       }, ErrorKind::kProtocol},
      {"a reply without choices", [&] {
         Script({{200, "application/json", R"({"choices":[]})"}});
         return Make(0, 1ms)->Chat(ctx_, Hi(), {});
       }, ErrorKind::kProtocol},
      {"a refused connection", [&] {
         return NewChatClient("k", "m", 0, refusedURL, 0, 0, 1ms)->Chat(ctx_, Hi(), {});
       }, ErrorKind::kTransport},
      {"a time-out", [&] {
         HoldRequests();
         return Make(timed)->Chat(ctx_, Hi(), {});
       }, ErrorKind::kTimeout},
      {"a cancel in flight", [&] {
         HoldRequests();
         // Earlier cases have already left requests in the record, so the thread below waits for
         // one more than this.
         size_t before = Seen().size();
         std::thread canceller([&] {
           WaitForRequests(before + 1);
           ctx_.Cancel();
         });
         auto reply = Make(0, 1ms)->Chat(ctx_, Hi(), {});
         // Has to happen before the return, as the thread uses before by reference.
         canceller.join();
         return reply;
       }, ErrorKind::kCanceled},
      // The token stays cancelled from the case before.
      {"a cancel before the request", [&] { return Make(0, 1ms)->Chat(ctx_, Hi(), {}); }, ErrorKind::kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = c.chat();
    ASSERT_FALSE(reply);
    // Wrap puts "event: " in front of the text and must leave kind and status as they were, also
    // for an error Chat has already prefixed.
    Error wrapped = reply.error().Wrap("event");
    EXPECT_EQ(wrapped.message(), "event: " + reply.error().message());
    EXPECT_EQ(wrapped.kind(), c.want) << wrapped.message();
    EXPECT_EQ(wrapped.status(), c.status);
  }
}

// The service holds its answer until the request has been seen, then lets it go well inside the 10
// s limit. One recorded request shows that the limit did not cut the first attempt short.
TEST_F(ChatServiceTest, AnswerWithinTheTimeLimitIsTaken) {
  HoldRequests();
  Options o;
  o.timeout = 10s;
  auto llm = Make(o);
  std::thread releaser([&] {
    if (WaitForRequests(1)) Release();
  });
  auto reply = llm->Chat(ctx_, Hi(), {});
  releaser.join();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Content, "ok");
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(ChatServiceTest, CancelEndsABackOffWait) {
  Script({kOverloaded});
  auto llm = Make(3, 10s);
  std::thread canceller([&] {
    // The log line announces the wait, so cancelling on it hits the back-off rather than the
    // request. WaitFor's result guards the cancel.
    if (log_.WaitFor("Retrying in 10s...")) ctx_.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = llm->Chat(ctx_, Hi(), {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "context canceled during retry wait: context canceled");
  // The back-off alone would take 10 s.
  EXPECT_LT(elapsed, 2s);
  EXPECT_EQ(Seen().size(), 1u);
}

// The status alone decides, whatever the body says, unless the service says
// otherwise in x-should-retry.
TEST_F(ChatServiceTest, StatusesDecideRetriesAndXShouldRetryOverrides) {
  // Holds retry words and numbers on purpose, so a decision taken from the text would retry the
  // 400, 401 and 404 as well.
  const std::string words = R"({"error":{"message":"rate limit, timeout, 135000 tokens, 503"}})";
  struct Case {
    int status;
    bool retried;
  } cases[] = {{400, false}, {401, false}, {404, false}, {408, true},
               {409, true},  {429, true},  {500, true},  {503, true}};
  for (const auto& c : cases) {
    // The empty hint stands for no header at all, and "maybe" for a value that is neither true nor
    // false, which must leave the decision to the status.
    for (const char* hint : {"", "true", "false", "maybe"}) {
      SCOPED_TRACE(std::to_string(c.status) + " x-should-retry: " + hint);
      Reply reply{c.status, "application/json", words, {}};
      if (*hint) reply.headers.emplace_back("x-should-retry", hint);
      // A 400 with "true" is retried, a 503 with "false" is not, and a 503 with "maybe" is retried
      // as if there were no hint.
      bool want = std::string(hint) == "true" || (c.retried && std::string(hint) != "false");
      size_t before = Seen().size();
      Script({reply});
      auto got = Make(2, 1ms)->Chat(ctx_, Hi(), {});
      ASSERT_FALSE(got);
      // Two retries make three requests.
      EXPECT_EQ(Seen().size() - before, want ? 3u : 1u);
      EXPECT_EQ(got.error().status(), c.status);
      EXPECT_THAT(got.error().message(), StartsWith(want ? "failed to create chat completion after 3 retries: "
                                                         : "failed to create chat completion: "));
    }
  }
}

// One real wait of whole seconds: the service's word replaces the 1 ms delay.
TEST_F(ChatServiceTest, RetryAfterSecondsIsWaitedAndPrinted) {
  Script({{429, "application/json", R"({"error":{"message":"slow down"}})", {{"Retry-After", "3"}}},
          {200, "application/json", okBody("late")}});
  auto start = std::chrono::steady_clock::now();
  auto got = Make(3, 1ms)->Chat(ctx_, Hi(), {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Content, "late");
  // A little under 3 s to allow for timer rounding; with the client's own 1 ms delay the call
  // would end far too early to pass.
  EXPECT_GE(elapsed, 2900ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_THAT(log_.Lines(), ElementsAre("LLM request failed (attempt 1/3): error, status code: 429, status: 429 Too "
                                        "Many Requests, message: slow down. Retrying in 3s..."));
}

// Each failure tests one rule. The millisecond header wins over Retry-After, so the first wait is
// 30 ms and not 20 s. The unreadable "soon" falls back to the client's own delay, which is already
// 10 ms because it doubled during the hinted wait. A hint of 0 means no wait, in place of 20 ms.
TEST_F(ChatServiceTest, RetryHintsReplaceTheDoubledDelayWhichGoesOnUnderneath) {
  const std::string busy = R"({"error":{"message":"busy"}})";
  Script({{503, "application/json", busy, {{"retry-after-ms", "30"}, {"Retry-After", "20"}}},
          {503, "application/json", busy, {{"Retry-After", "soon"}}},
          {503, "application/json", busy, {{"Retry-After", "0"}}},
          {200, "application/json", okBody("fine")}});
  auto start = std::chrono::steady_clock::now();
  auto got = Make(3, 5ms)->Chat(ctx_, Hi(), {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  // The announced waits add up to 30 + 10 + 0 ms.
  EXPECT_GE(elapsed, 40ms);
  EXPECT_LT(elapsed, 5s);
  const std::string cause = "error, status code: 503, status: 503 Service Unavailable, message: busy";
  EXPECT_THAT(log_.Lines(), ElementsAre("LLM request failed (attempt 1/3): " + cause + ". Retrying in 30ms...",
                                        "LLM request failed (attempt 2/3): " + cause + ". Retrying in 10ms...",
                                        "LLM request failed (attempt 3/3): " + cause + ". Retrying in 0s..."));
}

// A wait asked for by the service can be cancelled like the client's own. The 60 seconds are
// printed as "1m0s", the text the thread waits for.
TEST_F(ChatServiceTest, CancelEndsARetryAfterWait) {
  Script({{429, "application/json", R"({"error":{"message":"later"}})", {{"Retry-After", "60"}}}});
  auto llm = Make(3, 1ms);
  std::thread canceller([&] {
    if (log_.WaitFor("Retrying in 1m0s...")) ctx_.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = llm->Chat(ctx_, Hi(), {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "context canceled during retry wait: context canceled");
  EXPECT_LT(elapsed, 2s);
}

// A 400 that names max_tokens as an unsupported parameter; it is what makes the client change to
// the other member name.
const Reply kRefusesMaxTokens{400, "application/json",
                              R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with )"
                              R"(this model. Use 'max_completion_tokens' instead.","type":"invalid_request_error",)"
                              R"("param":"max_tokens","code":"unsupported_parameter"}})"};
// Logged when a client changes over, so it appears once for each client that does and not for each
// request.
const std::string kSwitched = "The model service refuses max_tokens; using max_completion_tokens";

// The resend is no retry: with none allowed the request still succeeds, and
// the client keeps the other name.
TEST_F(ChatServiceTest, RefusedMaxTokensIsResentOnceUnderTheOtherName) {
  // The first request is refused; the second reply answers the resend and, being the last, the
  // later call too.
  Script({kRefusesMaxTokens, {200, "application/json", okBody("ok")}});
  Options o;
  o.maxTokens = 50;
  o.maxRetries = 0;
  auto llm = Make(o);
  auto got = llm->Chat(ctx_, Hi(), {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(llm->Chat(ctx_, Hi(), {}));
  const std::string msgs = R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}],)";
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, msgs + R"("max_tokens":50})");
  EXPECT_EQ(seen[1].body, msgs + R"("max_completion_tokens":50})");
  // The second call starts with the new name, so it costs one request instead of two. Together
  // that makes three.
  EXPECT_EQ(seen[2].body, seen[1].body);
  EXPECT_THAT(log_.Lines(), ElementsAre(kSwitched));
}

// The service refuses both names here. After the one resend the second 400 is returned as a
// permanent error, so there are two requests although the default of 3 retries is in force.
TEST_F(ChatServiceTest, ARefusalOfTheOtherNameToIsNotResentForEver) {
  Script({kRefusesMaxTokens});
  Options o;
  o.maxTokens = 50;
  auto got = Make(o)->Chat(ctx_, Hi(), {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("failed to create chat completion: error, status code: 400"));
  EXPECT_EQ(Seen().size(), 2u);
  EXPECT_THAT(log_.Lines(), ElementsAre(kSwitched));
}

// The change needs all of these together: status 400, a message that calls max_tokens itself
// unsupported, and a request that carried a limit. Each row lacks one, so the error is returned
// after a single request.
TEST_F(ChatServiceTest, OnlyARefusalOfMaxTokensSwitches) {
  struct Case {
    const char* name;
    Reply reply;
    int64_t maxTokens;
  } cases[] = {
      {"too large", {400, "application/json", R"({"error":{"message":"max_tokens is too large: 999999"}})"}, 50},
      {"another parameter",
       {400, "application/json", R"({"error":{"message":"Unsupported parameter: 'temperature'"}})"},
       50},
      {"not a 400", {422, "text/plain", "max_tokens not supported"}, 50},
      {"no limit was sent", kRefusesMaxTokens, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Seen().size();
    Script({c.reply});
    Options o;
    o.maxTokens = c.maxTokens;
    auto got = Make(o)->Chat(ctx_, Hi(), {});
    EXPECT_FALSE(got);
    EXPECT_EQ(Seen().size() - before, 1u);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// The switch learned in TestConnection carries over to Chat on the same client, while a new client
// starts again with max_tokens. The script's last reply answers everything after the first
// request.
TEST_F(ChatServiceTest, TestConnectionSwitchesTooAndSendsNoLimitWithoutOne) {
  Script({kRefusesMaxTokens, {200, "application/json", okBody("pong")}});
  Options o;
  o.maxTokens = 4096;
  auto llm = Make(o);
  ASSERT_TRUE(llm->TestConnection(ctx_));
  ASSERT_TRUE(llm->Chat(ctx_, Hi(), {}));
  o.maxTokens = 0;
  ASSERT_TRUE(Make(o)->TestConnection(ctx_));
  o.maxTokens = 7;
  auto preset = Make(o);
  // Chooses the other name in advance, so this client has no refused request and logs no switch.
  preset->UseMaxCompletionTokens();
  ASSERT_TRUE(preset->TestConnection(ctx_));
  ASSERT_TRUE(preset->Chat(ctx_, Hi(), {}));

  const std::string hello = R"({"model":"gpt-test","messages":[{"role":"user","content":"Hello"}])";
  const std::string hi = R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}])";
  std::vector<std::string> bodies;
  for (const auto& e : Seen()) bodies.push_back(e.body);
  // In order: the refused check and its resend, the first client's Chat with 4096, the check of a
  // client without a limit, then the preset client's check and Chat. A check sends 100 whether the
  // configured limit is 4096 or 7.
  EXPECT_THAT(bodies, ElementsAre(hello + R"(,"max_tokens":100})", hello + R"(,"max_completion_tokens":100})",
                                  hi + R"(,"max_completion_tokens":4096})", hello + "}",
                                  hello + R"(,"max_completion_tokens":100})", hi + R"(,"max_completion_tokens":7})"));
  EXPECT_THAT(log_.Lines(), ElementsAre(kSwitched));
}

// The two "context ..." texts match only in this exact case, the others in any case. Status
// numbers match anywhere in the text, so "5000 tokens" counts because it contains 500, while 501
// is not among them.
TEST(LLMTest, RetryableErrorsByText) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"context canceled", true},
      {"Post \"http://x/chat/completions\": context canceled", true},
      {"context deadline exceeded", true},
      {"Context Canceled", false},
      {"CONTEXT DEADLINE EXCEEDED", false},
      {"dial tcp: Connection Refused", true},
      {"read: connection reset by peer", true},
      {"Connection closed unexpectedly", true},
      {"network is unreachable", true},
      {"No Route To Host", true},
      {"Operation TIMEOUT after 30000 ms", true},
      {"read tcp: i/o timeout", true},
      {"Temporary failure in name resolution", true},
      {"server misbehaving", true},
      {"SERVICE UNAVAILABLE", true},
      {"Too Many Requests", true},
      {"Rate Limit exceeded", true},
      {"code 429", true},
      {"code 500", true},
      {"code 502", true},
      {"code 503", true},
      {"code 504", true},
      {"limit is 5000 tokens", true},
      {"error, status code: 401, status: 401 Unauthorized, message: Incorrect API key", false},
      {"error, status code: 400, status: 400 Bad Request, message: invalid schema", false},
      {"no response choices returned", false},
      {"code 501", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Built from text alone and so without an HTTP status, which leaves only the words to judge
    // by.
    Error err(c.text);
    EXPECT_EQ(isRetryableError(&err), c.want);
  }
  // An HTTP error is judged by its status, never by its words.
  auto judged = [](const Error& e) { return isRetryableError(&e); };
  EXPECT_FALSE(judged(Error::HTTPStatus(400, "135000 tokens, timeout, rate limit")));
  EXPECT_FALSE(judged(Error::HTTPStatus(404, "service unavailable")));
  EXPECT_TRUE(judged(Error::HTTPStatus(409, "conflict")));
  // A 5xx outside the numbers matched in text, and with an empty message: the status is enough.
  EXPECT_TRUE(judged(Error::HTTPStatus(599, "")));
  // A null pointer stands for no error, so there is nothing to retry.
  EXPECT_FALSE(isRetryableError(nullptr));
}

}  // namespace
}  // namespace tev
