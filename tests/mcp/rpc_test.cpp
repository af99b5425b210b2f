/*
 * Checks how a Correlator pairs JSON-RPC answers with waiting calls, and how DecodeReply turns a
 * result into a CallToolResult. A test passes Call a function that stands in for the transport.
 * That function receives the request body, and it or a thread it starts hands an answer to Route,
 * which wakes the call or classifies the message. A new Correlator gives out ids from 1, so most
 * answers are written with the id fixed in their text, and an extra call placed before them would
 * break the match. Threads that use a Correlator are joined before it goes out of scope.
 */
#include "mcp/rpc.h"

#include <gtest/gtest.h>

#include <thread>

#include "json_reference.h"
#include "mcp/records.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

// The first text is the error of calls ended by Close, the second that of calls whose wait ran
// out. Tests compare these strings literally, so a change here has to be repeated in their
// expectations.
Correlator::Texts texts() { return {"connection closed", "timeout waiting for response"}; }

// A transport that answers each request with reply(id) through Route, from another thread.
struct LoopbackTransport {
  // Held by reference, so the Correlator has to be declared before the transport: locals are
  // destroyed in reverse order, and the joins then finish while the session still exists.
  Correlator& session;
  std::function<std::string(int64_t id)> reply;
  std::vector<std::thread> threads;
  std::vector<std::string> sent;
  // Destroying a std::thread that is still joinable ends the program, and the threads use this
  // object through this, so they are joined before the members go.
  ~LoopbackTransport() {
    for (auto& t : threads) t.join();
  }
  Status operator()(const std::string& body) {
    sent.push_back(body);
    // A body without an id, such as a notification, yields 0 here instead of throwing.
    int64_t id = json::parse(body).value("id", int64_t{0});
    std::string answer = reply(id);
    // The answer is captured by copy because the local is gone once the send returns, possibly
    // before the thread runs. reply itself has already run on the sending thread, so just Route is
    // concurrent.
    threads.emplace_back([this, answer] { session.Route(answer); });
    return OK();
  }
};

TEST(CorrelatorTest, ResponsesMatchByIdAndIdsCountUp) {
  Correlator s(texts(), 5s);
  LoopbackTransport t{s,
                      [](int64_t id) {
                        // For id 2 this builds {"jsonrpc":"2.0","id":2,"result":{"n":2}}, so the
                        // value of n shows which request the result was meant for.
                        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"n":)" +
                               std::to_string(id) + "}}";
                      },
                      {},
                      {}};
  for (int want = 1; want <= 3; want++) {
    // std::ref passes this very object. It can't be copied, since it holds a vector of threads,
    // and the bodies it records in sent are read after the calls.
    auto r = s.Call("m", std::nullopt, std::ref(t));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["n"], want);
  }
  // With no params given, the body has no params member at all, rather than a null or an empty
  // one.
  EXPECT_EQ(t.sent[0], R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  EXPECT_EQ(s.PendingCount(), 0u);
}

// A listing bounds the bytes its pages were read in, so each response's size
// comes with it: the text's for a routed one, what the transport says for a parsed one.
TEST(CorrelatorTest, AResponseComesWithTheSizeItWasReadIn) {
  Correlator s(texts(), 5s);
  // The id is 1 because this text answers the first call of a new Correlator; the second call
  // below is answered under id 2.
  const std::string text = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";
  size_t bytes = 0;
  auto r = s.Call("m", std::nullopt, [&](const std::string&) {
    EXPECT_EQ(s.Route(text), Correlator::Routed::kDelivered);
    return OK();
  }, &bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(bytes, text.size());

  auto parsed = s.Call("m", std::nullopt, [&](const std::string&) {
    // 1234 has no relation to the length of this message, so finding it in bytes shows that the
    // size is passed through and not computed again from the parsed value.
    EXPECT_EQ(s.RouteParsed(json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}, nullptr, nullptr, 1234),
              Correlator::Routed::kDelivered);
    return OK();
  }, &bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(bytes, 1234u);
}

TEST(CorrelatorTest, ResponseArrivingBeforeSendReturnsIsKept) {
  Correlator s(texts(), 5s);
  auto r = s.Call("m", std::string(R"({"a":1})"), [&](const std::string& body) {
    // The params are given as JSON text and appear in the body as the same JSON, not as a quoted
    // string.
    EXPECT_EQ(body, R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1}})");
    // Route runs inside the send, on the calling thread, so the call has to be registered before
    // its send starts. Otherwise this answer would find nobody. The id 1.0 also has to match the
    // integer 1.
    EXPECT_EQ(s.Route(R"({"id":1.0,"result":"early"})"), Correlator::Routed::kDelivered);
    return OK();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "early");
}

// A strict parser took such responses for notifications, and their requests waited for nothing.
TEST(CorrelatorTest, ResponseWithInvalidTextStillReachesItsRequest) {
  struct Case {
    const char* name;
    std::string reply;
    // Both faults become U+FFFD, which is EF BF BD in UTF-8, and the letters around them survive.
    // In these literals the z also ends the hex escape: a hex digit in its place would be read as
    // part of the escape.
    std::string want;
  } cases[] = {
      {"invalid UTF-8 byte", "{\"id\":1,\"result\":\"a\xFFz\"}", "a\xEF\xBF\xBDz"},
      {"escaped lone surrogate", R"({"id":1,"result":"a\ud800z"})", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Correlator s(texts(), 5s);
    auto r = s.Call("m", std::nullopt, [&](const std::string&) {
      EXPECT_EQ(s.Route(c.reply), Correlator::Routed::kDelivered);
      return OK();
    });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// The reader gives a large message's text back in read, so read must come
// after the text is parsed and before the request it answers is let go: once
// let go, the request builds on the result while the text is still held.
TEST(CorrelatorTest, ReadRunsOnceTheTextIsParsedAndBeforeTheHandOver) {
  struct Case {
    const char* name;
    std::string message;
    // Delivered means that the message reached its request, not that the request succeeded: the
    // truncated response is delivered and still gives the call an error.
    Correlator::Routed routed;
  } cases[] = {
      {"a response", R"({"jsonrpc":"2.0","id":1,"result":{"text":"answer"}})", Correlator::Routed::kDelivered},
      {"a response that fails to parse after its id", R"({"id":1,"result":[)", Correlator::Routed::kDelivered},
      {"a notification", R"({"jsonrpc":"2.0","method":"n"})", Correlator::Routed::kNotification},
      {"not JSON", "{oops", Correlator::Routed::kInvalid},
      {"the answer to nobody", R"({"id":9,"result":{}})", Correlator::Routed::kUnmatched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Correlator s(texts(), 5s);
    int reads = 0;
    // Starts at 0, so a callback that never ran, or ran after the call was let go, fails the check
    // for 1 below.
    size_t waitingAtRead = 0;
    // A copy for each case, since the callback overwrites the text while the table has to stay
    // intact.
    std::string text = c.message;
    auto r = s.Call("m", std::nullopt, [&](const std::string&) {
      EXPECT_EQ(s.Route(text, nullptr, nullptr,
                        [&] {
                          reads++;
                          // PendingCount is called from inside Route here, so Route can't run the
                          // callback while holding a lock that PendingCount also needs.
                          waitingAtRead = s.PendingCount();
                          // The length stays the same and just the content is destroyed. A result
                          // that still depended on the text after this point would no longer read
                          // "answer".
                          text.assign(text.size(), '#');  // what a reader that gave it back would leave
                        }),
                c.routed);
      // Requests that got nothing end here rather than waiting out the time-out.
      if (c.routed != Correlator::Routed::kDelivered) s.Close();
      return OK();
    });
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(waitingAtRead, 1u) << "the request was let go before its text was read";
    // The r.ok() test leaves out the truncated response, which is delivered but has no result to
    // look into.
    if (c.routed == Correlator::Routed::kDelivered && r.ok()) {
      EXPECT_EQ((*r)["text"], "answer");
    }
  }
}

// Such a response went to the notification path, and its request waited its whole time-out.
TEST(CorrelatorTest, MalformedResponseWithAReadableIdFailsItsRequestAtOnce) {
  struct Case {
    const char* name;
    std::string reply;
    // What decides is whether the id of a waiting call was read before the fault. With id 1 ahead
    // of the fault the call fails at once; with id 2 nobody is waiting, and with the id behind
    // 2000 brackets, past the limit of 1000, it is never reached. The last two are invalid and
    // leave the call waiting.
    Correlator::Routed routed;
    std::string want;  // the request's error
  } cases[] = {
      {"too deep after the id", R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(1000000, '['),
       Correlator::Routed::kDelivered, "failed to parse response: exceeds maximum nesting depth 1000"},
      {"truncated after the id", R"({"id":1.0,"result":{"content":[)", Correlator::Routed::kDelivered,
       "failed to parse response: [json.exception.parse_error.101]"},
      {"id of another request", R"({"id":2,"result":)" + std::string(2000, '['), Correlator::Routed::kInvalid,
       "timeout waiting for response"},
      {"id after the fault", "{\"result\":" + std::string(2000, '[') + "],\"id\":1}", Correlator::Routed::kInvalid,
       "timeout waiting for response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two of the cases have to wait out the whole time-out, so it is short. The error text tells
    // the outcomes apart, not the time taken.
    Correlator s(texts(), 50ms);
    auto r = s.Call("m", std::nullopt, [&](const std::string&) {
      EXPECT_EQ(s.Route(c.reply), c.routed);
      return OK();
    });
    ASSERT_FALSE(r.ok());
    // Compares just the beginning, because the JSON library adds the position and details of the
    // fault to its message.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(s.PendingCount(), 0u);
  }
}

TEST(CorrelatorTest, TooDeepMessageIsInvalid) {
  Correlator s(texts(), 5s);
  Error why;
  // The id is readable here too, but no call is waiting for it, so the message is invalid. The
  // reason then comes back through why, without the "failed to parse response: " that a waiting
  // call would see.
  std::string deep = R"({"id":1,"result":)" + std::string(1000000, '[');
  EXPECT_EQ(s.Route(deep, &why), Correlator::Routed::kInvalid);
  EXPECT_EQ(why.message(), "exceeds maximum nesting depth 1000");
}

TEST(CorrelatorTest, ErrorsOfTheExchange) {
  struct Case {
    const char* name;
    std::string reply;  // delivered during send
    // The beginning of the expected error. An error member wins over a result beside it, and an
    // empty error object still fails the call, with code 0 and an empty message. An error that is
    // not an object is reported as a parse failure.
    std::string want;
  } cases[] = {
      {"rpc error beside a result", R"({"id":1,"result":{},"error":{"code":-32601,"message":"no such method"}})",
       "RPC error -32601: no such method"},
      {"empty error object", R"({"id":1,"error":{}})", "RPC error 0: "},
      {"wrong kind", R"({"id":1,"error":"bad"})", "failed to parse response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Correlator s(texts(), 5s);
    auto r = s.Call("m", std::nullopt, [&](const std::string&) {
      s.Route(c.reply);
      return OK();
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
  }
}

TEST(CorrelatorTest, TransportErrorPassesUnchangedAndEntryIsRemoved) {
  Correlator s(texts(), 5s);
  // The send reports failure, so the call returns at once with that error and does not wait for an
  // answer.
  auto r = s.Call("m", std::nullopt, [](const std::string&) { return Status(Error("request failed: boom")); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "request failed: boom");
  EXPECT_EQ(s.PendingCount(), 0u);
  // The id was used up.
  EXPECT_EQ(s.NextID(), 2);
}

TEST(CorrelatorTest, TimeoutAndLateResponseIsDropped) {
  Correlator s(texts(), 20ms);
  // The send succeeds but nothing answers it, so the call ends after 20 ms. Its entry is then
  // gone, and the same id that would have matched is unmatched below.
  auto r = s.Call("m", std::nullopt, [](const std::string&) { return OK(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timeout waiting for response");
  EXPECT_EQ(s.Route(R"({"id":1,"result":{}})"), Correlator::Routed::kUnmatched);
}

TEST(CorrelatorTest, CloseEndsEveryWaitingRequestAtOnce) {
  // The time-out is far above the 5 s limit checked at the end, so a call that simply ran out of
  // time can't pass for one that was closed.
  Correlator s(texts(), 30s);
  std::vector<std::thread> waiters;
  // Atomic because the three waiting threads may add to it at the same moment.
  std::atomic<int> closedCount{0};
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&] {
      auto r = s.Call("m", std::nullopt, [](const std::string&) { return OK(); });
      if (!r.ok() && r.error().message() == "connection closed") closedCount++;
    });
  }
  while (s.PendingCount() < 3) std::this_thread::yield();
  // The clock starts once all three calls are registered, so Close meets calls that are really
  // pending and not ones yet to begin.
  auto start = std::chrono::steady_clock::now();
  s.Close();
  // Closing a second time has to be harmless and must not change how the calls end.
  s.Close();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(closedCount.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A tool result of a megabyte used to be copied out of the parsed reply; the
// reply is not read again, so its text is moved into the record instead.
TEST(DecodeReplyTest, ReplyGivenUpHandsItsTextOver) {
  std::string big(1 << 20, 'x');
  // Both replacements keep the length, so the text stays at 1 << 20 = 1048576 bytes. The marks at
  // its ends make a cut or shifted text visible.
  big.replace(0, 5, "first");
  big.replace(big.size() - 4, 4, "last");
  // Builds a new reply on each call, because the second half of the test gives its reply away and
  // can't share it with the first.
  auto reply = [&] {
    return Result<json>(json{{"content", json::array({{{"type", "text"}, {"text", big}}})}, {"isError", true}});
  };

  Result<json> kept = reply();
  // Passing an lvalue selects the copying form, which has to leave kept unchanged.
  auto copied = DecodeReply<CallToolResult>(kept);
  ASSERT_TRUE(copied.ok());
  ASSERT_EQ(copied->Content.size(), 1u);
  EXPECT_EQ(copied->Content[0].Text, big);
  EXPECT_EQ(kept->at("content")[0].at("text"), big);  // a reply still read stays whole

  Result<json> given = reply();
  // Remembers where the characters live before the move. Moving a std::string of this size hands
  // over its heap buffer, so the same address afterwards proves that nothing was copied. A short
  // text could be stored inside the string object, and its address would change even when moved.
  const char* storage = given->at("content")[0].at("text").get_ref<const std::string&>().data();
  auto moved = DecodeReply<CallToolResult>(std::move(given));
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved->Content.size(), 1u);
  EXPECT_EQ(moved->Content[0].Type, "text");
  EXPECT_TRUE(moved->IsError);
  EXPECT_EQ(moved->Content[0].Text, big);
  EXPECT_EQ(moved->Content[0].Text.data(), storage);
}

// A large tool result reaches the caller as nlohmann reads it.
TEST(CorrelatorTest, ALargeToolResultIsReadOnceStraightIntoItsText) {
  std::string escaped;
  while (escaped.size() < (1u << 20)) escaped += "task " + std::to_string(escaped.size()) + ": \\\"write\\\"\\n\\u00e9 ";
  const std::string response = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + escaped +
                               R"("}],"isError":false}})";
  // The expected text comes from a separate reading of the same response, so it doesn't depend on
  // the code that Route uses.
  json want = testing::ReferenceJSON(response);
  ASSERT_FALSE(want.is_discarded());
  Correlator s(texts(), 5s);
  auto r = s.Call("tools/call", std::string("{}"), [&](const std::string&) {
    EXPECT_EQ(s.Route(response), Correlator::Routed::kDelivered);
    return OK();
  });
  auto result = DecodeReply<CallToolResult>(std::move(r));
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result->Content.size(), 1u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both large texts on a mismatch.
  EXPECT_TRUE(result->Content[0].Text == want.at("result").at("content")[0].at("text").get<std::string>());
  EXPECT_FALSE(result->IsError);
}

TEST(DecodeReplyTest, ErrorsAreTheSameEitherWay) {
  struct Case {
    const char* name;
    Result<json> reply;
    std::string error;
  } cases[] = {
      {"the request failed", Error("timeout waiting for response"), "timeout waiting for response"},
      {"a result of the wrong kind", json::array(), "failed to parse result: json: cannot unmarshal array into "
                                                    "field CallToolResult of type object"},
      {"a text of the wrong kind", json::parse(R"({"content":[{"type":"text","text":false}]})"),
       "failed to parse result: json: cannot unmarshal bool into field CallToolResult.content.text of type string"},
  };
  // Not const, since std::move on a const reply would select the copying form again and the second
  // half would test nothing new.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copying form goes first: once the reply has been given away, its content can no longer
    // be relied on.
    auto copied = DecodeReply<CallToolResult>(c.reply);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().message(), c.error);
    auto moved = DecodeReply<CallToolResult>(std::move(c.reply));
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message(), c.error);
  }
  // A null result is an empty record.
  auto empty = DecodeReply<CallToolResult>(Result<json>(json()));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Content.empty());
}

TEST(CorrelatorTest, RouteClassifiesMessages) {
  struct Case {
    const char* message;
    // Without a method, an id other than null is unmatched here, whatever its type; with a method
    // it is a request. A missing or null id makes a notification, even for a bare null. Text that
    // isn't JSON, and an array, are invalid. 1e300 and 18446744073709551615 don't fit in int64_t
    // and must not be cut down to some other id.
    Correlator::Routed want;
  } cases[] = {
      {"not json", Correlator::Routed::kInvalid},
      {"", Correlator::Routed::kInvalid},
      {"[1,2]", Correlator::Routed::kInvalid},
      {"null", Correlator::Routed::kNotification},
      {R"({"method":"x"})", Correlator::Routed::kNotification},
      {R"({"id":null,"method":"x"})", Correlator::Routed::kNotification},
      {R"({"id":"1"})", Correlator::Routed::kUnmatched},
      {R"({"id":{}})", Correlator::Routed::kUnmatched},
      {R"({"id":[]})", Correlator::Routed::kUnmatched},
      {R"({"id":true})", Correlator::Routed::kUnmatched},
      {R"({"id":1e300})", Correlator::Routed::kUnmatched},
      {R"({"id":18446744073709551615})", Correlator::Routed::kUnmatched},
      {R"({"id":99})", Correlator::Routed::kUnmatched},
      {R"({"id":99,"method":"ping"})", Correlator::Routed::kRequest},
      {R"({"id":"1","method":"ping"})", Correlator::Routed::kRequest},
  };
  // One Correlator serves all cases because no call is ever waiting on it, so one message can't
  // affect the next.
  Correlator s(texts(), 1s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(s.Route(c.message), c.want);
  }
}

// A request of the peer under the id of a waiting call was handed to that call,
// which took it for an empty result and dropped its real answer.
TEST(CorrelatorTest, PeerRequestUnderAWaitingCallsIDIsNotItsResponse) {
  struct Case {
    const char* name;
    std::string request;
    Correlator::Routed routed;
  } cases[] = {
      {"a request", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Correlator::Routed::kRequest},
      {"its id written as a float", R"({"id":1.0,"method":"roots/list"})", Correlator::Routed::kRequest},
      {"its method after its id", R"({"id":1,"jsonrpc":"2.0","method":"ping"})", Correlator::Routed::kRequest},
      {"one that fails to parse after its id and method", R"({"id":1,"method":"ping","params":[)",
       Correlator::Routed::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Correlator s(texts(), 5s);
    // Receives the parsed message when it is the peer's own request, so that the caller of Route
    // can answer it without parsing again.
    std::optional<json> rest;
    auto r = s.Call("m", std::nullopt, [&](const std::string&) {
      EXPECT_EQ(s.Route(c.request, nullptr, &rest), c.routed);
      // The same id is answered a second time within the send. Being delivered now shows that the
      // peer's request left the waiting entry in place.
      EXPECT_EQ(s.Route(R"({"jsonrpc":"2.0","id":1,"result":{"text":"real"}})"), Correlator::Routed::kDelivered);
      return OK();
    });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["text"], "real");
    if (c.routed == Correlator::Routed::kRequest) {
      ASSERT_TRUE(rest.has_value());
      EXPECT_TRUE((*rest).contains("method"));
    }
  }
}

TEST(CorrelatorTest, NotificationHasNoId) {
  Correlator s(texts(), 1s);
  std::string sent;
  ASSERT_TRUE(s.Notify("notifications/initialized", [&](const std::string& b) {
                 sent = b;
                 return OK();
               }).ok());
  EXPECT_EQ(sent, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(s.NextID(), 1) << "a notification must not use up an id";
}

// The peer is gone: waiting requests end with the failure, later ones fail
// without being sent, and the transport's own error gives way to the failure.
TEST(CorrelatorTest, FailEndsWaitingAndLaterRequestsWithItsError) {
  Correlator s(texts(), 30s);
  // Filled by the waiter thread and read after the join, which makes the access safe without a
  // lock.
  std::optional<Result<json>> waiting;
  std::thread waiter([&] { waiting.emplace(s.Call("m", std::nullopt, [](const std::string&) { return OK(); })); });
  while (s.PendingCount() == 0) std::this_thread::yield();
  auto started = std::chrono::steady_clock::now();
  s.Fail(Error("peer exited with status 3"));
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(waiting && !waiting->ok());
  EXPECT_EQ(waiting->error().message(), "peer exited with status 3");

  // Shows whether the later call reached its transport. After Fail it has to return the stored
  // error before sending anything.
  bool sent = false;
  auto later = s.Call("m", std::nullopt, [&](const std::string&) {
    sent = true;
    return OK();
  });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "peer exited with status 3");
  EXPECT_FALSE(sent);
  // Neither a second Fail nor a Close replaces the stored error: the first one decides what later
  // calls report.
  s.Fail(Error("a second failure"));
  s.Close();
  EXPECT_EQ(s.Call("m", std::nullopt, [](const std::string&) { return OK(); }).error().message(),
            "peer exited with status 3")
      << "the first end stays";
}

TEST(CorrelatorTest, FailDuringTheSendReplacesTheTransportError) {
  Correlator s(texts(), 30s);
  auto r = s.Call("m", std::nullopt, [&](const std::string&) -> Status {
    // Fail comes while the send is still running, so two errors compete. The reason the peer ended
    // wins over the broken pipe that followed from it.
    s.Fail(Error("peer killed by signal 9"));
    return Error("write: Broken pipe");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "peer killed by signal 9");
}

TEST(CorrelatorTest, FailAfterCloseChangesNothingAndAnAnswerBeforeTheEndCounts) {
  {
    Correlator s(texts(), 30s);
    // Close comes first here, so the later Fail is ignored and calls report the text for a closed
    // connection.
    s.Close();
    s.Fail(Error("too late"));
    auto r = s.Call("m", std::nullopt, [](const std::string&) { return OK(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "connection closed");
  }
  Correlator s(texts(), 30s);
  auto r = s.Call("m", std::nullopt, [&](const std::string&) {
    // The answer arrives before the failure, and both before the call starts to wait. The call has
    // to return the answer it already holds rather than the later error.
    s.Route(R"({"id":1,"result":"last answer"})");
    s.Fail(Error("gone"));
    return OK();
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "last answer");
}

// What a call with these options sent through cancel, and how it ended.
struct Abandoned {
  // Starts as a null result and is replaced by what Call returns.
  Result<json> result = json();
  std::vector<std::string> cancelled;
};

// Progress restarts only the wait of a call that asked for it; a time-out is
// followed by one cancellation of that request's id, where one may go.
TEST(CorrelatorTest, ProgressRestartsOnlyItsOwnCallAndATimeOutIsCancelled) {
  struct Case {
    const char* name;
    bool progress;     // the call asks for progress
    json token;        // what the peer's progress names
    bool withCancel;   // the caller gives a cancel sender
    // With a time-out of 150 ms, touches 50 ms apart keep the wait from running out until the
    // answer after 8 * 50 = 400 ms. Where the touches don't count, the call ends at about 150 ms
    // and the answer comes too late.
    bool answered;     // the answer, 400 ms in, comes in time
  } cases[] = {
      {"touched by its id", true, 1, true, true},
      {"a call without progress is not kept alive", false, 1, true, false},
      {"another id keeps nothing alive", true, 2, true, false},
      {"a string token is not the id", true, "1", true, false},
      {"no cancel sender, nothing sent", true, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Correlator s(texts(), 150ms);
    Abandoned got;
    Correlator::CallOptions options;
    // The id is taken before the call and passed in with the options. It is 1, the number that the
    // token, the answer and the expected cancellation all use.
    options.id = s.NextID();
    options.progress = c.progress;
    if (c.withCancel) options.cancel = [&](const std::string& body) {
      got.cancelled.push_back(body);
      return OK();
    };
    // Declared outside the send so that the send can return at once while the peer goes on, and so
    // that it can be joined after the call.
    std::thread peer;
    got.result = s.Call("tools/call", std::nullopt,
                        [&](const std::string&, const DoneSignal&) {
                          peer = std::thread([&] {
                            for (int i = 0; i < 8; i++) {
                              std::this_thread::sleep_for(50ms);
                              // Touch reports whether it restarted a wait: the call must have
                              // asked for progress, the token must be the number 1, and the call
                              // must still be pending. The string "1" is a different JSON value.
                              EXPECT_EQ(s.Touch(c.token), c.progress && c.token == json(1) && s.PendingCount() == 1);
                            }
                            // The outcome isn't checked, since this is the answer in the first
                            // case and a late message in the others.
                            s.Route(R"({"id":1,"result":"late or not"})");
                          });
                          return OK();
                        },
                        options);
    peer.join();
    if (c.answered) {
      ASSERT_TRUE(got.result.ok()) << got.result.error().message();
      EXPECT_EQ(*got.result, "late or not");
      EXPECT_TRUE(got.cancelled.empty());
      continue;
    }
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error().message(), "timeout waiting for response");
    EXPECT_EQ(got.result.error().kind(), ErrorKind::kTimeout);
    std::vector<std::string> want;
    if (c.withCancel)
      want.push_back(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"timeout"}})");
    // Compares the whole list, so a second cancellation fails the test as much as a missing one.
    EXPECT_EQ(got.cancelled, want);
  }
}

// A transport whose send lasts until the answer (Streamable HTTP) has the wait
// watched beside the send: the send is ended when the wait runs out, unless
// progress keeps it going; the max call time ends it whatever progress says.
TEST(CorrelatorTest, SendThatLastsUntilTheAnswerIsWatched) {
  struct Case {
    const char* name;
    std::chrono::milliseconds progressEvery;  // 0: none
    // The wait is 150 ms and the max call time 700 ms. An answer at 50 ms is in time, and silence
    // ends the call at 150 ms. Progress every 40 ms carries it to an answer at 500 ms, but not to
    // one at 2000 ms, because 700 ms comes first.
    std::chrono::milliseconds answerAfter;
    std::string want;  // the result, or the error
  } cases[] = {
      {"answered in time", 0ms, 50ms, "answer"},
      {"silent past the time-out", 0ms, 2000ms, "timeout waiting for response"},
      {"kept alive by progress", 40ms, 500ms, "answer"},
      {"progress past the max call time", 40ms, 2000ms, "tool call exceeded TEV_MCP_MAX_CALL_TIME (700ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Correlator s(texts(), 150ms, 700ms, Answers::kInSend);
    Correlator::CallOptions options;
    options.id = s.NextID();
    options.progress = true;
    int cancels = 0;
    options.cancel = [&](const std::string&) {
      cancels++;
      return OK();
    };
    auto start = std::chrono::steady_clock::now();
    auto r = s.Call("tools/call", std::nullopt,
                    [&](const std::string&, const DoneSignal& abandon) -> Status {
                      auto answerAt = start + c.answerAfter;
                      for (;;) {
                        // With progress, the send sleeps in short steps; without it, once until
                        // the answer is due. The minimum below shortens the last step: for 500 ms
                        // in steps of 40 ms, about 12 full steps and then the remaining 20 ms.
                        auto step = c.progressEvery > 0ms ? c.progressEvery : c.answerAfter;
                        // Sleeping on abandon lets the send stop early. The error it then returns
                        // is not what the caller sees: the call reports why the wait ended.
                        if (!SleepFor(std::min<std::chrono::nanoseconds>(step, answerAt - std::chrono::steady_clock::now()),
                                      abandon))
                          return Error("request failed: context canceled");
                        if (std::chrono::steady_clock::now() >= answerAt) break;
                        s.Touch(json(1));
                      }
                      s.Route(R"({"id":1,"result":"answer"})");
                      return OK();
                    },
                    options);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.ok() ? r->get<std::string>() : r.error().message(), c.want);
    EXPECT_EQ(cancels, r.ok() ? 0 : 1);
    // The bound lies between the max call time of 700 ms and the 2000 ms that the slow sends would
    // take if left alone.
    EXPECT_LT(took, 1500ms) << "the send was ended as the wait ran out";
  }
}

// Close's cancellations go to the calls the peer may have that may be
// cancelled: never initialize, nor a request whose send is still under way.
TEST(CorrelatorTest, CancellableListsOnlyCallsThatMayBeCancelled) {
  Correlator s(texts(), 5s);
  std::vector<int64_t> duringSend, afterSend;
  std::thread peer;
  Correlator::CallOptions cancellable;
  // Having a cancel sender is what marks a call as one that may be cancelled; the outer call is
  // made without one.
  cancellable.cancel = [](const std::string&) { return OK(); };
  auto r = s.Call("initialize", std::nullopt,
                  [&](const std::string&, const DoneSignal&) {
                    // Called from inside the send of the outer call, so initialize holds id 1 and
                    // this one gets id 2, with both pending at the same time.
                    auto inner = s.Call("tools/call", std::nullopt,
                                        [&](const std::string&, const DoneSignal&) {
                                          duringSend = s.Cancellable();
                                          peer = std::thread([&] {
                                            // Gives the inner send time to return. From then on
                                            // the call is just waiting for its answer and may be
                                            // listed.
                                            std::this_thread::sleep_for(50ms);
                                            afterSend = s.Cancellable();
                                            s.Route(R"({"id":2,"result":2})");
                                          });
                                          return OK();
                                        },
                                        cancellable);
                    EXPECT_TRUE(inner.ok());
                    s.Route(R"({"id":1,"result":1})");
                    return OK();
                  },
                  Correlator::CallOptions{});
  // The thread has to be joined before the lists are compared, since it fills afterSend.
  peer.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(duringSend, std::vector<int64_t>());
  EXPECT_EQ(afterSend, std::vector<int64_t>{2});
  EXPECT_TRUE(s.Cancellable().empty());
}

}  // namespace
}  // namespace tev
