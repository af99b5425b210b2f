/*
 * Checks a chat-completions client from the outside, by comparing the exact bytes it sends, the
 * replies and errors it returns and the lines it logs. Most tests share a fixture that runs a real
 * HTTP server on a thread of its own. The test sets a script, calls the client, then reads back
 * the recorded requests, with one mutex guarding everything the two threads share. The record
 * grows over a whole test, so loops over cases compare differences or running totals. The
 * remaining tests need no server that answers: they cover message and tool encoding, transcript
 * growth, the choice of retryable errors, argument parsing and the agreement of two reply readers.
 */
#include "model/chat_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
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

// One scripted answer. Tests fill it by position, so the order status, content type, body matters;
// a default one is an empty-bodied 200 labelled as JSON.
struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// What the handler copies out of a request, so that tests can look at it after the request object
// is gone.
struct Exchange {
  std::string path;
  std::string body;
  // Kept apart from the value because reading a missing header yields an empty string, which would
  // look the same as a header that was sent empty.
  bool hasAuthorization = false;
  std::string authorization;
  std::string contentType;
  std::string accept;
};

// A complete successful reply around the given text. The text is spliced in as it stands, so it
// must already be escaped for a JSON string; a bare quote in it would break the body.
std::string okBody(const std::string& content) {
  return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         content + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
}

// The custom raw-string delimiter is needed because the message ends in a parenthesis followed by
// a quote, which would close a plain raw string early. The percent sign has to come through error
// messages and log lines unchanged, so message text must not be used as a format string on the
// way.
const Reply kOverloaded{503, "application/json", R"~({"error":{"message":"overloaded (100% busy)"}})~"};

// A chat-completions service on loopback that answers from a script (the last
// reply repeats) and records every request; it can hold requests until released.
// want with "{reply}" replaced by what the agent adds about a reply that is not
// the JSON expected: its status, content type and the URL it came from.
std::string withReplyDetails(std::string want, const Reply& reply, const std::string& url) {
  // Only the first marker is replaced, and text without one comes back unchanged, which lets a
  // table mix errors with and without details. The 7 below is the length of the marker. A 404
  // text/plain reply turns "body: slow{reply}" into "body: slow (HTTP status 404, content type
  // "text/plain", URL ...)".
  size_t at = want.find("{reply}");
  if (at == std::string::npos) return want;
  return want.replace(at, 7, " (HTTP status " + std::to_string(reply.status) + ", content type \"" +
                                 reply.contentType + "\", URL " + url + ")");
}

// The handler runs on the server's side while the test body runs on its own thread, so the script,
// the record and the two hold flags are touched only under mu_. The one condition variable serves
// both directions: it tells the test that a request has arrived and tells parked handlers that
// they may answer.
class ChatServiceTest : public ::testing::Test {
 protected:
  // The route has to be registered before the server starts, and the server has to be running
  // before a test builds a client, since the client's base URL is taken from it.
  void SetUp() override {
    // Turns off the batching of small TCP writes, whose delays could otherwise add to the times
    // that some tests measure.
    server_.server().set_tcp_nodelay(true);
    // Matches a POST to whatever path, so a client that builds a wrong URL still gets an answer
    // and the mistake shows up in the recorded path.
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      Exchange ex;
      ex.path = req.path;
      ex.body = req.body;
      ex.hasAuthorization = req.has_header("Authorization");
      ex.authorization = req.get_header_value("Authorization");
      ex.contentType = req.get_header_value("Content-Type");
      ex.accept = req.get_header_value("Accept");
      // Recorded before the wait below, so a request that is being held already counts for
      // WaitForRequests and Seen.
      seen_.push_back(std::move(ex));
      cv_.notify_all();
      // Waiting gives up the mutex, so the test can read the record and further requests can
      // arrive while this one is parked. Without a hold the condition is true at once and nothing
      // waits.
      cv_.wait(lock, [this] { return !hold_ || released_; });
      // The record already includes this request, so the second request of a four-reply script
      // takes entry min(2, 4) - 1 = 1, and a fifth takes entry 3 again. The position is worked out
      // after the wait, so requests that arrive during a hold move it too. Without a script, the
      // reply is a plain success with the content "ok".
      Reply r = replies_.empty() ? Reply{200, "application/json", okBody("ok")}
                                 : replies_[std::min(seen_.size(), replies_.size()) - 1];
      res.status = r.status;
      res.set_content(r.body, r.contentType.c_str());
    });
    server_.Start();
  }

  void TearDown() override {
    // Must come before Stop: a handler still parked in its wait could not finish otherwise,
    // because nothing else sets the flag it waits for.
    Release();
    server_.Stop();
  }

  // Replaces the script but does not reset the record that picks the entry. A script of one reply
  // can therefore be set at any time, while a longer one lines up with the requests only if it is
  // set before the first of them.
  void Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_ = std::move(replies);
  }
  // Takes effect for requests that arrive after it, so call it before the client sends. It does
  // nothing once Release has been called, because that flag is not cleared again.
  void HoldRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  // Lets parked handlers go and stays in force for the rest of the test. Calling it twice does no
  // harm, which matters because TearDown calls it as well.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Counts requests since the start of the test, not since the last call. It gives up after five
  // seconds and returns false, so a client that sends nothing makes a test fail instead of hanging
  // it.
  bool WaitForRequests(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return seen_.size() >= n; });
  }
  // Returns a copy, because a handler may append to the record while the test is still looking at
  // it.
  std::vector<Exchange> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // Starting values for a client, of which a test changes only what it is about. With temperature
  // and maxTokens at zero the request body holds just the model and the messages, and the
  // one-millisecond delay keeps tests that retry quick.
  struct Options {
    std::string key = "sk-test";
    std::string model = "gpt-test";
    float temperature = 0;
    std::string baseSuffix = "/v1";
    int64_t maxTokens = 0;
    int64_t maxRetries = 3;
    std::chrono::nanoseconds retryDelay = 1ms;
    std::chrono::nanoseconds timeout{0};
  };
  // The port is known only once the server runs, so the base URL is put together here at call time
  // and not stored among the options.
  std::unique_ptr<ChatClient> Make(const Options& o) {
    return NewChatClient(o.key, o.model, o.temperature, server_.URL() + o.baseSuffix, o.maxTokens, o.maxRetries,
                           o.retryDelay, o.timeout);
  }
  std::unique_ptr<ChatClient> Make(int64_t maxRetries, std::chrono::nanoseconds retryDelay) {
    Options o;
    o.maxRetries = maxRetries;
    o.retryDelay = retryDelay;
    return Make(o);
  }
  // The URL that error texts quote. It holds only for clients made with the default base suffix;
  // tests that change the suffix ask the client for its endpoint instead.
  std::string Endpoint() const { return server_.URL() + "/v1/chat/completions"; }

  // The shortest conversation. The positions are role, content, refusal, name, function call, tool
  // calls and the id of the call being answered; the other message literals here follow the same
  // order.
  static std::vector<ChatMessage> Hi() { return {ChatMessage{"user", "hi", "", "", std::nullopt, {}, ""}}; }

  // One token for the whole test. A test that cancels in a loop needs a new token for each case,
  // since a cancelled one would stop the next call before it sent anything.
  CancelToken ctx_;
  testing::LogCapture log_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  std::vector<Exchange> seen_;
  bool hold_ = false;
  bool released_ = false;
  // Declared last so that it is destroyed first: its handler uses the mutex, the condition
  // variable and the vectors above, which must outlive it.
  testing::FakeServer server_;
};

// Three retries allow four requests in all. The waits start at the given delay and double, so 20ms
// gives 20, 40 and 80. A line is logged for each failure that will be followed by another attempt,
// so the successful fourth request adds none.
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

// The number in the final error counts attempts, not retries: a limit of 3 gives "after 4
// retries". The second call must begin again at attempt 1 and 5ms, which shows that the client
// keeps no retry state between calls; two calls of four attempts make the eight requests.
TEST_F(ChatServiceTest, PersistentFailureEndsAfterAllAttemptsAndNextCallStartsAfresh) {
  Script({kOverloaded});
  auto llm = Make(3, 5ms);
  const std::string cause = "error, status code: 503, status: 503 Service Unavailable, message: overloaded (100% busy)";
  for (int call = 0; call < 2; call++) {
    SCOPED_TRACE(call);
    // The capture holds lines from the whole test, so the first call's lines would otherwise be
    // compared along with the second's.
    log_.Clear();
    auto reply = llm->Chat(ctx_, Hi(), {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "failed to create chat completion after 4 retries: " + cause);
    EXPECT_THAT(log_.Lines(), ElementsAre(AllOf(HasSubstr("(attempt 1/3)"), HasSubstr("Retrying in 5ms...")),
                                          AllOf(HasSubstr("(attempt 2/3)"), HasSubstr("Retrying in 10ms...")),
                                          AllOf(HasSubstr("(attempt 3/3)"), HasSubstr("Retrying in 20ms..."))));
  }
  EXPECT_EQ(Seen().size(), 8u);
}

// The limit counts retries after the first attempt, so 0 still sends one request, while a negative
// limit sends none and has an error text of its own. The count in the message does not drop below
// 0: both -1 and -7 give "after 0 retries".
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
    // With a ten-second delay, a retry that should not happen would stall the test as well as show
    // up in the log and in the request count.
    auto reply = Make(c.maxRetries, 10s)->Chat(ctx_, Hi(), {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.wantErr);
    EXPECT_TRUE(log_.Lines().empty());
    EXPECT_EQ(Seen().size() - before, c.wantRequests);
    before = Seen().size();
  }
}

// Whether to retry is decided by the error's text, not by the status alone: a 400 whose message
// says "5000 tokens" contains 500 and is retried. The message is taken out only when the content
// type is JSON and the body has an error object; it may then be empty. Otherwise the body is
// quoted and the reply's details follow.
TEST_F(ChatServiceTest, ErrorStatusesAreClassifiedAndDescribed) {
  const std::string once = "failed to create chat completion: ";
  // Spells out three because the clients below allow two retries, and the text counts the first
  // attempt as well.
  const std::string retried = "failed to create chat completion after 3 retries: ";
  // Either 1, for an error that ends the call at once, or 3, for the first attempt and two
  // retries. The quoting cases sit right at the limit: a body of exactly kMaxQuotedBytes is quoted
  // whole, and one byte more is cut to that length with its full size added, 4097 bytes. The long
  // message uses 3 << 20 = 3145728 bytes and is cut in the same way, so message text is bounded
  // too.
  struct Case {
    const char* name;
    Reply reply;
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
      {"number inside a message matches a status pattern",
       {400, "application/json", R"({"error":{"message":"limit is 5000 tokens"}})"},
       retried + "error, status code: 400, status: 400 Bad Request, message: limit is 5000 tokens",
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
    // A single reply, so it also answers the retries of this case, whatever number of requests
    // came before.
    Script({c.reply});
    auto llm = Make(2, 1ms);
    auto reply = llm->Chat(ctx_, Hi(), {});
    ASSERT_FALSE(reply);
    // The details hold the server's URL, known only at run time, so they are filled in here from
    // the client under test and not written in the table.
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
  // The client appends its own path to whatever base it is given, even one that already ends in
  // it, which is why the expected endpoint below has the ending twice.
  o.baseSuffix = "/timeout-5000/v1/chat/completions";
  // Two ways to get an error with details: a status that reports failure, and a success status
  // whose body cannot be parsed.
  for (const Reply& reply : {Reply{404, "text/plain", "404 page not found"}, Reply{200, "text/html", "<html/>"}}) {
    SCOPED_TRACE(reply.body);
    size_t before = Seen().size();
    Script({reply});
    auto llm = Make(o);
    auto got = llm->Chat(ctx_, Hi(), {});
    ASSERT_FALSE(got);
    // An rfind that may only match at position 0 is a starts-with test. The prefix without "after
    // N retries" is the one used for an error that was not retried.
    EXPECT_EQ(got.error().message().rfind("failed to create chat completion: ", 0), 0u) << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(", URL " + llm->endpoint() + ")")) << got.error().message();
    EXPECT_TRUE(llm->endpoint().ends_with("/timeout-5000/v1/chat/completions/chat/completions"))
        << got.error().message();
    // One request although three retries are allowed; a retryable pattern found in the URL would
    // have led to four.
    EXPECT_EQ(Seen().size() - before, 1u);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// Once a status counts as success, a bad body ends the call after one request. A 302 with a valid
// body is decoded like a 200. Only the first choice is looked at, and only the exact word "length"
// marks a cut-off reply, so "Length" passes. An error object under a 200 is reported as a reply
// without choices, and its own message is not passed on.
TEST_F(ChatServiceTest, SuccessBodiesAreCheckedButNeverRetried) {
  const std::string once = "failed to create chat completion: ";
  // Where the body is not JSON, the expected text is taken from ParseJSON itself, so these cases
  // follow the parser's wording and check only what the client puts around it.
  struct Case {
    const char* name;
    Reply reply;
    std::string wantErr;  // empty: success with content "fine"
  } cases[] = {
      {"error object under a success status",
       {200, "application/json", R"({"error":{"message":"quota"}})"},
       "no response choices returned"},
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
    // The options allow three retries, so exactly one request shows that the client chose not to
    // use them.
    EXPECT_EQ(Seen().size() - before, 1u);
    before = Seen().size();
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// Follows one reply through decoding and back to text. A null content becomes an empty string,
// members the client does not know are dropped, and the arguments are unescaped once, leaving the
// JSON text that the service put in the string.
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
  // The index is optional, so a call sent with index 0 can be told from one sent without an index,
  // as the second call is below.
  EXPECT_EQ(reply->ToolCalls[0].Index, std::optional<int64_t>(0));
  EXPECT_EQ(reply->ToolCalls[0].ID, "call_1");
  EXPECT_EQ(reply->ToolCalls[0].Function.Name, "a.b");
  EXPECT_EQ(reply->ToolCalls[0].Function.Arguments, R"({"x":1})");
  EXPECT_FALSE(reply->ToolCalls[1].Index);
  EXPECT_EQ(reply->ToolCalls[1].Function.Name, "c");
  // Encoding writes members in a fixed order and is not a mirror of the input: content appears as
  // an empty string though it came as null, and the second call gains an empty type but still has
  // no index.
  EXPECT_EQ(EncodeChatMessage(*reply),
            R"({"role":"assistant","content":"","refusal":"no","name":"bot","function_call":{"name":"old","arguments":"{}"},)"
            R"("tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"a.b","arguments":"{\"x\":1}"}},)"
            R"({"id":"call_2","type":"","function":{"name":"c"}}]})");
}

// A service that sends "arguments" as the object itself had its whole reply refused.
TEST_F(ChatServiceTest, ArgumentsSentAsAnObjectAreTakenAsTheirText) {
  // Entries are handed out by the server's running count, so the second client made below receives
  // the second one, although it is that client's first request.
  Script({{200, "application/json",
           R"({"choices":[{"message":{"role":"assistant","tool_calls":[)"
           R"({"id":"c1","type":"function","function":{"name":"q","arguments":{"b":[1,{"x":null}],"a":"t"}}},)"
           R"({"id":"c2","type":"function","function":{"name":"r","arguments":""}},)"
           R"({"id":"c3","type":"function","function":{"name":"s","arguments":null}}]},"finish_reason":"tool_calls"}]})"},
          {200, "application/json", R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":[1]}}]}}]})"}});
  auto reply = Make(0, 1ms)->Chat(ctx_, Hi(), {});
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->ToolCalls.size(), 3u);
  // The text is written anew from the parsed object, so its keys come out sorted, with "a" ahead
  // of "b", whatever order the service used.
  EXPECT_EQ(reply->ToolCalls[0].Function.Arguments, R"({"a":"t","b":[1,{"x":null}]})");
  auto parsed = ParseToolCall(reply->ToolCalls[0]);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->arguments, json::parse(R"({"a":"t","b":[1.0,{"x":null}]})"));
  // An empty string and a null are both accepted as a call without arguments, and both give a null
  // table.
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(i);
    auto none = ParseToolCall(reply->ToolCalls[i]);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->arguments.is_null());
  }
  // Other kinds still fail the reply, as before.
  auto list = Make(0, 1ms)->Chat(ctx_, Hi(), {});
  // An array is refused while the reply is being read, before ParseToolCall could see it, and the
  // error names the full path of the member.
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("cannot unmarshal array into field choices.message.tool_calls.function.arguments"),
            std::string::npos)
      << list.error().message();
}

// Plays two rounds of a conversation with a tool call and checks the whole second body, because
// that one carries the first reply and the tool's result back to the service.
TEST_F(ChatServiceTest, SendsTheConversationByteForByte) {
  Script({{200, "application/json",
           R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1",)"
           R"("type":"function","function":{"name":"graphql_query","arguments":"{\"query\":\"{ tasks { id } }\"}"}}]},)"
           R"("finish_reason":"tool_calls"}]})"},
          {200, "application/json", okBody("done")}});
  Options o;
  // Must be written as 0.7. Widened to double and printed in full, this float would read
  // 0.699999988..., so the encoder has to use the shortest text that gives the same float.
  o.temperature = 0.7f;
  o.maxTokens = 1000;
  auto llm = Make(o);

  // Covers what the conversion leaves out: neither value of the last schema field shows in the
  // body, and the second tool's empty description and empty required list are absent.
  Tool query{"graphql_query", "Run a query", {"object", {{"query", {"string", "GraphQL text", std::nullopt}}}, {"query"}, false}};
  Tool list{"fs.list", "", {"object", {}, {}, true}};
  auto tools = ConvertMCPToolsToOpenAI({query, list});
  std::vector<ChatMessage> messages{
      {"system", "You are Ada.", "", "", std::nullopt, {}, ""},
      {"user", "Task \"42\" changed\n", "", "", std::nullopt, {}, ""},
  };
  auto first = llm->Chat(ctx_, messages, tools);
  ASSERT_TRUE(first) << first.error().message();
  // The reply goes back into the conversation as it was decoded, so its null content is sent as an
  // empty string. The tool message after it names the call it answers through the last field,
  // "call_1".
  messages.push_back(*first);
  messages.push_back({"tool", R"({"data":{}})", "", "", std::nullopt, {}, "call_1"});
  auto second = llm->Chat(ctx_, messages, tools);
  ASSERT_TRUE(second) << second.error().message();

  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/chat/completions");
  // Two orders meet in this text: the members of the request, messages and tools have a fixed
  // order, while the keys inside "parameters" are sorted.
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

// A zero limit, a zero temperature and an empty tool list leave no trace in the body. Negative
// zero counts as zero, and 1.1f is written as 1.1 and not as its longer double value.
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
    // The running total goes up by one for each case, so this also fails if a case sends more than
    // one request.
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
  // Builds a message and the exact body expected for it. The filler letter needs no escaping, so
  // each byte of content adds exactly one byte to the body; the size calculation below rests on
  // that.
  auto bodyFor = [&](size_t contentBytes) {
    ChatMessage m{"user", std::string(contentBytes, 'x'), "", "", std::nullopt, {}, ""};
    return std::make_pair(m, R"({"model":"gpt-test","messages":[)" + EncodeChatMessage(m) + "]" + tools);
  };
  // The room left once the body with empty content is subtracted. Content of this length makes the
  // body exactly kJoinedBodyBytes long, the last size sent in one piece; one byte more is the
  // first that is not.
  const size_t atBound = kJoinedBodyBytes - bodyFor(0).second.size();
  size_t n = 0;
  for (size_t contentBytes : {size_t(0), atBound, atBound + 1, size_t(1) << 20}) {
    SCOPED_TRACE(contentBytes);
    auto [message, want] = bodyFor(contentBytes);
    auto reply = Make(Options{})->Chat(ctx_, {message}, oneTool);
    ASSERT_TRUE(reply) << reply.error().message();
    auto seen = Seen();
    ASSERT_EQ(seen.size(), ++n);
    EXPECT_EQ(seen.back().body.size(), want.size());
    // Compared as a plain condition after the sizes, so a mismatch does not print two bodies of up
    // to a megabyte.
    EXPECT_TRUE(seen.back().body == want);
  }
}

// The key travels as a bearer token, and the check on the flag sees whether the header was there
// at all, not just what it held. The content type and accepted type are JSON in both cases.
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

// However many slashes end the base URL, all of them go before the path is added: "/v1//" and
// "/v1" lead to the same request. Each case sends a real request, so the check covers the path the
// server received and not just the string the client built.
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
    ASSERT_TRUE(llm->TestConnection(ctx_));
    EXPECT_EQ(Seen().back().path, c.wantPath);
  }
  // Only the built address is compared here; neither Chat nor TestConnection is called on this
  // client.
  EXPECT_EQ(NewChatClient("k", "m", 0, "", 0, 3, 1s)->endpoint(), "https://api.openai.com/v1/chat/completions");
}

// The connectivity test asks only whether the service answers with a readable reply, so empty
// choices and a cut-off reply both pass, though Chat turns them into errors. It makes one attempt,
// even after a failure that Chat would retry.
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
  };
  Options o;
  // Set to values that must not show up in the request: the body expected below has no temperature
  // and a token limit of 100 instead of 50, which shows that the test request ignores the client's
  // settings.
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

// A large message joins a conversation in one block of about its size: its
// text's many escapes, and the bytes after its text, once outgrew the reserve
// made for the text alone, and the whole conversation was copied into a block
// twice the size.
TEST(ChatTranscriptTest, ALargeMessageJoinsInOneBlockOfItsSize) {
  std::string content;
  while (content.size() < 300 * 1024) content += "row " + std::to_string(content.size()) + ": \"quoted\"\n\t\x01";
  struct Case {
    const char* name;
    ChatMessage m;
  } cases[] = {
      {"a tool's result", {"tool", content, "", "", std::nullopt, {}, "call_1"}},
      {"a call with large arguments",
       {"assistant", "", "", "", std::nullopt, {{0, "call_2", "function", {"q", content}}}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string start = EncodeChatMessage({"system", "You are Ada.", "", "", std::nullopt, {}, ""});
    ChatTranscript t;
    // Adds a message that is already encoded. It counts towards the size like any other, and the
    // next message is joined to it with a comma.
    t.AddEncoded(start);
    t.Add(c.m);
    EXPECT_EQ(t.Text(), start + "," + EncodeChatMessage(c.m));
    // The encoded message is well over 300 KB, so growth by doubling would leave far more than
    // 1024 spare bytes here.
    EXPECT_LE(t.Text().capacity(), t.Text().size() + 1024);
    EXPECT_EQ(t.Size(), 2u);
  }
}

// Small messages, one after another, grow the conversation's block by steps:
// giving each just its room would copy the whole conversation at every message.
TEST(ChatTranscriptTest, SmallMessagesGrowTheBlockGeometrically) {
  // Growth has to go in steps both from an empty transcript and straight after a large message,
  // whose block was made to fit and so has little room to spare.
  for (size_t first : {size_t(0), size_t(512 * 1024)}) {
    SCOPED_TRACE("after a message of " + std::to_string(first) + " bytes");
    ChatTranscript t;
    std::string want;
    if (first > 0) {
      ChatMessage large{"tool", std::string(first, 'x'), "", "", std::nullopt, {}, "call_0"};
      t.Add(large);
      want = EncodeChatMessage(large);
    }
    size_t grown = 0;
    for (int i = 0; i < 2000; i++) {
      ChatMessage m{"user", "message " + std::to_string(i), "", "", std::nullopt, {}, ""};
      size_t before = t.Text().capacity();
      // The capacity is read just before and just after, so a change means that this one message
      // moved the block.
      t.Add(m);
      if (t.Text().capacity() != before) grown++;
      want += (want.empty() ? "" : ",") + EncodeChatMessage(m);
    }
    EXPECT_EQ(t.Text(), want);
    // The 2000 messages come to about 81,000 bytes. Doubling gets there in about a dozen steps,
    // while making room for one message at a time would take close to 2000, so the bound of 40
    // separates the two and still allows a smaller growth factor.
    EXPECT_LE(grown, 40u) << "the block was copied at most every message";
  }
}

// libcurl words a refused connection "Couldn't connect to server", which holds
// none of the retryable patterns; the transport error must carry the system's text.
TEST(LLMTest, RefusedConnectionIsReportedAndRetried) {
  // Starting a server and letting it go at the end of the inner scope yields a local address at
  // which nothing listens any more, so connecting to it is refused.
  std::string url;
  {
    testing::FakeServer closed;
    closed.Start();
    url = closed.URL();
  }
  const std::string transport = "Post \"" + url + "/chat/completions\": ";
  CancelToken ctx;
  testing::LogCapture log;

  // Three retries are allowed, yet the log must stay empty, since the connectivity test does not
  // retry a refused connection either.
  Status st = NewChatClient("k", "m", 0, url, 0, 3, 1ms)->TestConnection(ctx);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to connect to OpenAI API: " + transport));
  EXPECT_THAT(st.error().message(), HasSubstr("Connection refused"));
  EXPECT_TRUE(log.Lines().empty());

  // One retry means two attempts: the error says "after 2 retries" and one line is logged, between
  // the two.
  auto reply = NewChatClient("k", "m", 0, url, 0, 1, 1ms)->Chat(ctx, {{"user", "hi", "", "", std::nullopt, {}, ""}}, {});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), StartsWith("failed to create chat completion after 2 retries: " + transport));
  EXPECT_THAT(log.Lines(), ElementsAre(AllOf(StartsWith("LLM request failed (attempt 1/1): " + transport),
                                             HasSubstr("Connection refused"), HasSubstr(". Retrying in 1ms..."))));
}

// The token is checked before the first attempt, so nothing reaches the server. The error text
// differs from those of a cancel during a request or during a wait.
TEST_F(ChatServiceTest, CancelledTokenSendsNothing) {
  ctx_.Cancel();
  auto reply = Make(3, 1ms)->Chat(ctx_, Hi(), {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "context canceled: context canceled");
  EXPECT_TRUE(Seen().empty());
}

// An aborted request fails with "context canceled", which itself counts as retryable. With retries
// left, the client therefore logs the failure, starts its back-off and is stopped there, which
// gives the text about the retry wait. With none left, the request's own error comes back and
// nothing is logged.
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
    CancelToken ctx;
    Options o;
    o.maxRetries = c.maxRetries;
    // Long enough that the two-second bound below fails if the back-off does not end as soon as
    // the token is cancelled.
    o.retryDelay = 10s;
    o.timeout = 30s;  // a time limit does not delay the abort
    auto llm = Make(o);
    // The counter is raised while the lambda is being built, on this thread and before the new one
    // starts, so the two do not race on it. Waiting for that many requests makes sure the cancel
    // comes when the server already holds this case's request.
    std::thread canceller([&, want = ++n] {
      if (WaitForRequests(want)) ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto reply = llm->Chat(ctx, Hi(), {});
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before the first assertion, because ASSERT returns from the test on failure and
    // destroying a thread that is still joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.wantErr);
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
  // Nothing releases these requests until TearDown, so each attempt can end only by the client's
  // own time limit, and the handlers stay parked side by side.
  HoldRequests();
  Options o;
  o.maxRetries = 2;
  // Three attempts of 100ms with waits of 1ms and 2ms between them take about 0.3 seconds, far
  // below the five-second bound, which is there to catch a limit that does not work.
  o.timeout = 100ms;
  auto llm = Make(o);

  auto start = std::chrono::steady_clock::now();
  auto reply = llm->Chat(ctx_, Hi(), {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(reply);
  const std::string& text = reply.error().message();
  EXPECT_THAT(text, StartsWith("failed to create chat completion after 3 retries: Post \"" + Endpoint() + "\": "));
  EXPECT_THAT(text, HasSubstr("timeout"));
  // Checked on the final error as well, so a caller that tests the returned error for retryability
  // gets the same answer as the loop did.
  EXPECT_TRUE(isRetryableError(&reply.error()));
  EXPECT_EQ(Seen().size(), 3u);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], AllOf(StartsWith("LLM request failed (attempt 1/2): Post"), HasSubstr("timeout"),
                              HasSubstr(". Retrying in 1ms...")));

  start = std::chrono::steady_clock::now();
  // Uses the same client and the same parked server: one more request brings the total from three
  // to four.
  Status st = llm->TestConnection(ctx_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              AllOf(StartsWith("failed to connect to OpenAI API: Post \"" + Endpoint() + "\": "), HasSubstr("timeout")));
  EXPECT_EQ(Seen().size(), 4u) << "the connectivity test is one attempt";
}

// Pairs with the test before it: the server answers late but within the limit, and the reply must
// be taken after a single request.
TEST_F(ChatServiceTest, AnswerWithinTheTimeLimitIsTaken) {
  HoldRequests();
  Options o;
  o.timeout = 10s;
  auto llm = Make(o);
  std::thread releaser([&] {
    // Released only once the request has arrived, so the client has really been waiting for its
    // answer. No script is set, which is where the "ok" below comes from.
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
    // The log line is the signal that the first attempt has failed and the wait is next.
    // Cancelling on a timer instead could hit the request itself and take a different path.
    if (log_.WaitFor("Retrying in 10s...")) ctx_.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = llm->Chat(ctx_, Hi(), {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "context canceled during retry wait: context canceled");
  // The wait would last ten seconds if it did not watch the token; the single request below shows
  // that no attempt follows the cancel.
  EXPECT_LT(elapsed, 2s);
  EXPECT_EQ(Seen().size(), 1u);
}

// Pins down which members are written when empty. A message's role and content, a call's id, type
// and function, and a tool's parameters appear even when empty or null, while an index appears
// only when set and "strict" only when true. A function call that is present but empty is still
// written, as an empty object.
TEST(LLMTest, EncodesMessagesAndToolsInMemberOrder) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"empty content is still written", EncodeChatMessage({"user", "", "", "", std::nullopt, {}, ""}),
       R"({"role":"user","content":""})"},
      {"every member",
       EncodeChatMessage({"assistant", "c", "r", "n", ChatFunctionCall{"f", "{}"},
                          {ChatToolCall{3, "id1", "function", {"g", "{\"a\":1}"}}}, "t1"}),
       R"({"role":"assistant","content":"c","refusal":"r","name":"n","function_call":{"name":"f","arguments":"{}"},)"
       R"("tool_calls":[{"index":3,"id":"id1","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}}],)"
       R"("tool_call_id":"t1"})"},
      {"tool call function always written",
       EncodeChatMessage({"assistant", "", "", "", ChatFunctionCall{}, {ChatToolCall{std::nullopt, "", "function", {}}}, ""}),
       R"({"role":"assistant","content":"","function_call":{},"tool_calls":[{"id":"","type":"function","function":{}}]})"},
      {"control characters escaped", EncodeChatMessage({"tool", "a\tb\x01", "", "", std::nullopt, {}, "x"}),
       R"({"role":"tool","content":"a\tb\u0001","tool_call_id":"x"})"},
      {"strict only when set",
       EncodeFunctionTool({"function", "n", "d", true, json{{"type", "object"}}}),
       R"({"type":"function","function":{"name":"n","description":"d","strict":true,"parameters":{"type":"object"}}})"},
      {"null parameters still written", EncodeFunctionTool({"function", "n", "", false, json()}),
       R"({"type":"function","function":{"name":"n","parameters":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The patterns may match anywhere in the text. Those about a cancelled or expired context are
// matched exactly as written, the others regardless of case, so "Context Canceled" is refused
// while "Connection Refused" passes. The codes are plain digits, so 5000 matches through 500 and
// 501 does not match.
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
    Error err(c.text);
    EXPECT_EQ(isRetryableError(&err), c.want);
  }
  // No error at all is not a retryable one, and a null pointer must be accepted.
  EXPECT_FALSE(isRetryableError(nullptr));
}

// The conversion adds what a property's type calls for: an object gets
// "additionalProperties":true, and an array without items gets an empty, open schema for them. The
// comparison is by exact text, so "Object" gets nothing added. Items that were given are kept on
// any type. The keys are sorted, but the required list keeps its order and is left out when empty.
TEST(LLMTest, ConvertsMCPToolsToFunctionTools) {
  struct Case {
    const char* name;
    InputSchema schema;
    std::string wantParameters;
  } cases[] = {
      {"required text and optional object",
       {"object", {{"a", {"string", "first", std::nullopt}}, {"b", {"object", "", std::nullopt}}}, {"a"}, false},
       R"({"properties":{"a":{"description":"first","type":"string"},)"
       R"("b":{"additionalProperties":true,"description":"","type":"object"}},"required":["a"],"type":"object"})"},
      {"no properties", {"object", {}, {}, false}, R"({"properties":{},"type":"object"})"},
      {"empty schema type", {"", {}, {}, false}, R"({"properties":{},"type":""})"},
      {"capitalised Object is not an object", {"object", {{"o", {"Object", "", std::nullopt}}}, {}, false},
       R"({"properties":{"o":{"description":"","type":"Object"}},"type":"object"})"},
      {"array keeps its items",
       {"object", {{"tags", {"array", "labels", json{{"type", "string"}, {"minLength", 1}}}}}, {}, false},
       R"({"properties":{"tags":{"description":"labels","items":{"minLength":1,"type":"string"},"type":"array"}},"type":"object"})"},
      {"array without items gets an open schema", {"object", {{"ids", {"array", "", std::nullopt}}}, {}, false},
       R"({"properties":{"ids":{"description":"","items":{},"type":"array"}},"type":"object"})"},
      {"items kept on any type", {"object", {{"s", {"string", "", json{{"type", "integer"}}}}}, {}, false},
       R"({"properties":{"s":{"description":"","items":{"type":"integer"},"type":"string"}},"type":"object"})"},
      {"schema additionalProperties never carried over", {"object", {}, {}, true}, R"({"properties":{},"type":"object"})"},
      {"required order kept", {"object", {}, {"z", "a"}, false}, R"({"properties":{},"required":["z","a"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = ConvertMCPToolsToOpenAI({Tool{"srv.do_it", "Does it", c.schema}});
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].Type, "function");
    EXPECT_EQ(tools[0].Name, "srv.do_it");
    EXPECT_EQ(tools[0].Description, "Does it");
    EXPECT_FALSE(tools[0].Strict);
    EXPECT_EQ(WriteJSON(tools[0].Parameters), c.wantParameters);
  }
  EXPECT_TRUE(ConvertMCPToolsToOpenAI({}).empty());
  // Given in reverse alphabetical order, so a conversion that sorted the tools by name would be
  // noticed.
  auto several = ConvertMCPToolsToOpenAI({Tool{"b", "", {}}, Tool{"a", "", {}}});
  ASSERT_EQ(several.size(), 2u);
  EXPECT_EQ(several[0].Name, "b");
  EXPECT_EQ(several[1].Name, "a");
}

// Walks arrays and objects to any depth; a value that is neither a number nor a container passes.
// It is needed because written JSON does not show the difference: a double holding 3 is printed as
// 3.
bool allNumbersAreDoubles(const json& v) {
  if (v.is_number()) return v.is_number_float();
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v)
      if (!allNumbersAreDoubles(item)) return false;
  }
  return true;
}

// Arguments must be an object or null, and every number in them becomes a double. That is why
// 9007199254740993, which is 2^53 + 1, comes back as 9007199254740992, the nearest value a double
// can hold. When a key is given twice, the last one wins. Empty text means no arguments, but a
// single space goes to the parser and fails.
TEST(LLMTest, ParsesToolCallArguments) {
  const std::string prefix = "failed to parse tool arguments: ";
  // Two cases mark the depth limit. An array nested exactly kMaxJSONDepth deep gets through the
  // parser and is refused only for being an array; the same opening brackets inside an object are
  // one level deeper and hit the limit of 1000.
  struct Case {
    std::string arguments;
    std::string wantTable;  // WriteJSON of the table when no error
    std::string wantErr;
  } cases[] = {
      {"{}", "{}", ""},
      {" \n{\"q\":\"x\"}\t ", R"({"q":"x"})", ""},
      {"null", "null", ""},
      {R"({"a":1,"a":2})", R"({"a":2})", ""},
      {R"({"n":3,"f":2.5,"o":{"k":[1,-2,{"z":0}]},"b":true,"s":null})",
       R"({"b":true,"f":2.5,"n":3,"o":{"k":[1,-2,{"z":0}]},"s":null})", ""},
      {R"({"big":9007199254740993})", R"({"big":9007199254740992})", ""},
      {"", "null", ""},  // some services' way of saying "no arguments"
      {" ", "", prefix + ParseJSON(" ").error().message()},
      {std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'), "",
       prefix + "cannot decode array as an argument table"},
      {"{\"a\":" + std::string(kMaxJSONDepth, '['), "", prefix + "exceeds maximum nesting depth 1000"},
      {"{} x", "", prefix + ParseJSON("{} x").error().message()},
      {"{}{}", "", prefix + ParseJSON("{}{}").error().message()},
      {"{\"a\":", "", prefix + ParseJSON("{\"a\":").error().message()},
      {"[1]", "", prefix + "cannot decode array as an argument table"},
      {"3", "", prefix + "cannot decode number as an argument table"},
      {"\"text\"", "", prefix + "cannot decode string as an argument table"},
      {"true", "", prefix + "cannot decode bool as an argument table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto parsed = ParseToolCall(ChatToolCall{0, "call_9", "function", {"svc.tool", c.arguments}});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->name, "svc.tool");
      EXPECT_EQ(WriteJSON(parsed->arguments), c.wantTable);
      EXPECT_TRUE(allNumbersAreDoubles(parsed->arguments));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.wantErr);
    }
  }
}

// Usual replies are read straight from the faster parser's tree; every other
// reply goes to the general reader. Both must give the same messages, finish
// reasons, counts and errors for every body.
TEST(ChatReplyReadersTest, DirectAndGeneralReadersAgree) {
  // The call is a string of its own so that the last check can expect it back, character for
  // character, within the described reply.
  const std::string call =
      R"({"id":"call_1","type":"function","function":{"name":"query","arguments":"{\"q\":\"{ tasks }\"}"}})";
  const std::string usual = R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4",)"
                            R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" +
                            call + R"(]},"finish_reason":"tool_calls"}],)"
                            R"("usage":{"prompt_tokens":900,"completion_tokens":20,"total_tokens":920}})";
  // These wrap a fragment in the smallest reply that holds it, so each case shows only the part
  // that matters.
  auto withChoice = [](const std::string& choice) { return R"({"choices":[)" + choice + "]}"; };
  auto withMessage = [&](const std::string& message) { return withChoice(R"({"message":)" + message + "}"); };
  // The direct reader leaves a body to the general one when a value has an unexpected kind, a
  // count is not a plain int64, a key it reads is repeated, text needs repair or the JSON is
  // invalid. The count past int64 is 2^63, one over the largest. For nesting, the outer object is
  // a level itself, so kMaxJSONDepth - 1 arrays inside it are just at the limit and kMaxJSONDepth
  // are past it.
  struct Case {
    const char* name;
    std::string body;
    bool direct;  // whether the direct reader takes it
  } cases[] = {
      {"usual tool call reply", usual, true},
      {"text reply with refusal, name and tool_call_id",
       withMessage(R"({"role":"assistant","content":"done \u00e9\n","refusal":"r","name":"n","tool_call_id":"t"})"), true},
      {"legacy function_call", withMessage(R"({"role":"assistant","function_call":{"name":"f","arguments":"{}"}})"), true},
      {"nulls leave fields as they are",
       withMessage(R"({"role":null,"content":null,"function_call":null,"tool_calls":null})"), true},
      {"null choice and null tool call", R"({"choices":[null,{"message":{"tool_calls":[null,{"id":"x"}]}}]})", true},
      {"tool call without type keeps none", withMessage(R"({"tool_calls":[{"id":"x","function":{"name":"f"}}]})"), true},
      {"tool call index", withMessage(R"({"tool_calls":[{"index":3,"id":"x"},{"index":-0,"id":"y"}]})"), true},
      {"unknown members of any kind are ignored",
       R"({"x":[1,{"y":null}],"choices":[{"logprobs":{"content":[]},"message":{"audio":{},"content":"a"}}],"system_fingerprint":"fp"})",
       true},
      {"no choices", R"({"choices":[]})", true},
      {"choices null", R"({"choices":null,"usage":null})", true},
      {"top level not an object", "[]", false},
      {"top level null", "null", false},
      {"choices of another kind", R"({"choices":{}})", false},
      {"choice of another kind", R"({"choices":[1]})", false},
      {"message of another kind", withMessage("\"hi\""), false},
      {"content of another kind", withMessage(R"({"content":5})"), false},
      {"tool_calls of another kind", withMessage(R"({"tool_calls":{}})"), false},
      {"tool call of another kind", withMessage(R"({"tool_calls":[true]})"), false},
      {"function of another kind", withMessage(R"({"tool_calls":[{"function":[]}]})"), false},
      {"arguments as an object", withMessage(R"({"tool_calls":[{"function":{"name":"f","arguments":{"b":2,"a":1}}}]})"),
       false},
      {"arguments of another kind", withMessage(R"({"function_call":{"arguments":7}})"), false},
      {"finish_reason of another kind", withChoice(R"({"finish_reason":0})"), false},
      {"usage counts as floats", R"({"choices":[],"usage":{"prompt_tokens":9.0,"total_tokens":1e3}})", false},
      {"usage count past int64", R"({"choices":[],"usage":{"total_tokens":9223372036854775808}})", false},
      {"usage count not integral", R"({"choices":[],"usage":{"total_tokens":1.5}})", false},
      {"usage of another kind", R"({"choices":[],"usage":[]})", false},
      {"index as a float", withMessage(R"({"tool_calls":[{"index":1.0}]})"), false},
      {"the last of a key given twice counts", withMessage(R"({"content":"first","content":"last"})"), false},
      {"a null given last counts", withMessage(R"({"content":"first","content":null})"), false},
      {"a message given twice", withChoice(R"({"message":{"role":"a"},"message":{"content":"c"}})"), false},
      {"choices given twice", R"({"choices":[{}],"choices":[]})", false},
      {"invalid UTF-8 is repaired", withMessage("{\"content\":\"a\xFFz\"}"), false},
      {"escaped lone surrogate is repaired", withMessage(R"({"content":"\ud800"})"), false},
      {"nesting past the limit in an unknown member",
       R"({"choices":[],"x":)" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}", false},
      {"nesting at the limit in an unknown member",
       R"({"choices":[],"x":)" + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']') + "}", true},
      {"trailing text", usual + " x", false},
      {"truncated", usual.substr(0, usual.size() - 2), false},
      {"empty", "", false},
      {"a reply larger than the kept parser takes",
       withMessage(R"({"content":")" + std::string(kKeptJSONParserBytes, 'a') + "\"}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across cases, so only its change says whether the direct reader took
    // this body.
    auto before = DirectChatReplyCount();
    std::string direct = DescribeChatReply(c.body, true);
    // Without this check the test could pass with the direct reader refusing everything, since
    // both descriptions would then come from the general reader.
    EXPECT_EQ(DirectChatReplyCount() - before, c.direct ? 1u : 0u);
    // With the flag off the direct reader must stay out of it, so the count may not move any
    // further, even for a body it could take.
    std::string general = DescribeChatReply(c.body, false);
    EXPECT_EQ(DirectChatReplyCount() - before, c.direct ? 1u : 0u);
    EXPECT_EQ(direct, general);
  }
  // What the usual reply reads as, so agreement is not agreement on nothing.
  EXPECT_EQ(DescribeChatReply(usual, true),
            R"({"role":"assistant","content":"","tool_calls":[)" + call +
                "]} finish_reason=tool_calls\nusage=900/20/920");
}

}  // namespace
}  // namespace tev
