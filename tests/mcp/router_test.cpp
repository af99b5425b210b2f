/*
 * Checks how ToolRouter lists tools, routes calls, closes its clients and swaps its platform
 * connection, and how RegisterExternalServers feeds it from a JSON file. A tool registered for an
 * external server is listed as "server.tool", while the platform's tools, which Initialize adds
 * after the external ones, keep their bare names. CallTool looks the listed name up, finds a
 * server and that server's own tool name, and hands the latter to the server's client; when two
 * tools share a listed name, the later registration wins. The fixtures differ in what stands
 * behind the router: fake clients with no platform, a connected SSE client talking to a fake
 * platform, or a configuration file on disk.
 */
#include "mcp/router.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>

#include <unistd.h>

#include "fake_platform.h"
#include "fake_tool_client.h"
#include "mcp/sse_transport.h"
#include "test_util.h"

namespace tev {
namespace {

using testing::FakePlatform;
using testing::FakeToolClient;
using testing::LogCapture;
using testing::MakeTool;
using testing::TextResult;

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

// Gives each test a router without a platform client, so every tool in its tables comes from a
// fake registered by the test itself.
class RouterTest : public ::testing::Test {
 protected:
  // Registers a fake client that has no handler of its own; it answers a call with its name, a
  // colon and the tool name, such as "a:b.c", which lets a test see who was reached and under
  // which name. The router shares ownership of the returned client, so its recorded calls and
  // closes can be read afterwards.
  std::shared_ptr<FakeToolClient> add(const std::string& server, const std::vector<Tool>& tools,
                                      Status closeResult = OK()) {
    auto client = std::make_shared<FakeToolClient>(server, FakeToolClient::Handler{}, closeResult);
    router.RegisterExternal(server, client, tools);
    return client;
  }

  // Declared before the router so that it is constructed first and destroyed last, and the
  // router's whole life falls within the capture.
  LogCapture logs;
  ToolRouter router{nullptr};
};

// Initialize succeeds without a platform and reports zero platform tools. A server with no tools
// still appears among the server names, though it adds nothing to the list or the count: four
// names, three tools.
TEST_F(RouterTest, ListsExternalToolsInRegistrationOrderWithTheirSchemas) {
  Tool x = MakeTool("x", {{"path", "string"}, {"items", "array"}}, "reads x");
  x.InputSchema.Required = {"path"};
  add("a", {x, MakeTool("y")});
  add("b", {MakeTool("z")});
  add("empty", {});
  ASSERT_TRUE(router.Initialize().ok());

  std::vector<Tool> listed = router.ListTools();
  EXPECT_EQ(names(listed), (std::vector<std::string>{"a.x", "a.y", "b.z"}));
  EXPECT_EQ(listed[0].Description, "reads x");
  EXPECT_EQ(listed[0].InputSchema.Properties.size(), 2u);
  EXPECT_EQ(listed[0].InputSchema.Properties.at("items").Type, "array");
  EXPECT_EQ(listed[0].InputSchema.Required, std::vector<std::string>{"path"});

  EXPECT_EQ(router.GetServerNames(), (std::vector<std::string>{"tev", "a", "b", "empty"}));
  EXPECT_EQ(router.GetToolCount(), 3u);

  auto lines = logs.Lines();
  std::vector<std::string> expected = {
      "Added external MCP server 'a' with 2 tools: [x y]",
      "Added external MCP server 'b' with 1 tools: [z]",
      "Added external MCP server 'empty' with 0 tools: []",
      "Discovered 0 TEV tools: []",
  };
  EXPECT_EQ(lines, expected);
}

// No fixed split could serve both servers. "a.b.c" must become "a" and "b.c", which a split at the
// last dot gets wrong, and "a.b.d" must become "a.b" and "d", which a split at the first dot gets
// wrong.
TEST_F(RouterTest, RoutesByLookupNeverBySplittingAtTheDot) {
  auto a = add("a", {MakeTool("b.c")});
  auto ab = add("a.b", {MakeTool("d")});
  ASSERT_TRUE(router.Initialize().ok());

  struct Case {
    std::string name;
    std::string error;   // empty: routed
    std::string client;  // which client answered
    std::string original;
  } cases[] = {
      {"a.b.c", "", "a", "b.c"},
      {"a.b.d", "", "a.b", "d"},
      {"x.y", "unknown tool: x.y", "", ""},
      {"a.b", "unknown tool: a.b", "", ""},
      {"b.c", "unknown tool: b.c", "", ""},
      {"", "unknown tool: ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call so that the unknown names can be shown to reach neither client: the
    // total must not move.
    size_t before = a->Calls().size() + ab->Calls().size();
    auto result = router.CallTool(c.name, json{{"k", 1.0}});
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(a->Calls().size() + ab->Calls().size(), before);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(result->Content.size(), 1u);
    EXPECT_EQ(result->Content[0].Text, c.client + ":" + c.original);
    auto calls = (c.client == "a" ? a : ab)->Calls();
    ASSERT_FALSE(calls.empty());
    // The client must receive the name it registered, without the server prefix.
    EXPECT_EQ(calls.back().name, c.original);
    EXPECT_EQ(calls.back().arguments, (json{{"k", 1.0}}));
  }
}

// Two servers' tools may list under one name; each route still reaches its own.
TEST_F(RouterTest, ToolsThatShareANameKeepRoutesOfTheirOwn) {
  // Both pairs list as "acme.docs.search": "acme.docs" with "search", and "acme" with
  // "docs.search". By name alone only the later one could be called.
  auto docs = add("acme.docs", {MakeTool("search")});
  auto acme = add("acme", {MakeTool("docs.search")});
  std::vector<ToolRoute> routes;
  // The routes come back in step with the listed tools, so routes[0] belongs to the first entry
  // even though both entries read the same.
  EXPECT_EQ(names(router.ListTools(&routes)), (std::vector<std::string>{"acme.docs.search", "acme.docs.search"}));
  ASSERT_EQ(routes.size(), 2u);
  struct Case {
    ToolRoute route;
    std::string text;
  } cases[] = {
      {routes[0], "acme.docs:search"},
      {routes[1], "acme:docs.search"},
      {ToolRoute{"nobody", "search", false}, "MCP server 'nobody' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = router.CallTool(c.route, json::object());
    // Folds success and failure into one string so that a single comparison covers all the cases.
    std::string text = result ? result->Content.at(0).Text : result.error().message();
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(docs->Calls().size(), 1u);
  EXPECT_EQ(acme->Calls().size(), 1u);
}

// Two kinds of failure stay apart: a client that could not carry out the call yields a failed
// Result, while a tool that ran and reported an error yields a successful Result with IsError set
// and its content intact.
TEST_F(RouterTest, ForwardsResultsAndErrorsUnchanged) {
  auto client = std::make_shared<FakeToolClient>(
      "s", [](const std::string& name, const json& args) -> Result<CallToolResult> {
        if (name == "fails") return Error("failed to send request: broken pipe");
        if (name == "tool-error") return TextResult({"a", "b"}, true);
        // Null arguments must arrive as null, not replaced by an empty object. Only the "s.ok"
        // call gets this far, as the other two names return above.
        EXPECT_TRUE(args.is_null());
        return TextResult({"fine"});
      });
  router.RegisterExternal("s", client, {MakeTool("fails"), MakeTool("tool-error"), MakeTool("ok")});

  auto failed = router.CallTool("s.fails", json::object());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to send request: broken pipe");

  auto toolError = router.CallTool("s.tool-error", json::object());
  ASSERT_TRUE(toolError.ok());
  EXPECT_TRUE(toolError->IsError);
  ASSERT_EQ(toolError->Content.size(), 2u);
  EXPECT_EQ(toolError->Content[1].Text, "b");

  auto ok = router.CallTool("s.ok", json());
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->IsError);
}

// Runs the same clash in both orders, so the winner can only be decided by registration order and
// not by the length of the server's name or the place of the dot.
TEST_F(RouterTest, DuplicateListedNameRoutesToTheLaterRegistration) {
  struct Case {
    std::string firstServer, firstTool, secondServer, secondTool;
  } cases[] = {
      {"a.b", "c", "a", "b.c"},
      {"a", "b.c", "a.b", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstServer + " then " + c.secondServer);
    // Each case needs a router of its own; in the fixture's shared one, the first case's tools
    // would still be listed during the second.
    ToolRouter r(nullptr);
    auto first = std::make_shared<FakeToolClient>("first");
    auto second = std::make_shared<FakeToolClient>("second");
    r.RegisterExternal(c.firstServer, first, {MakeTool(c.firstTool)});
    r.RegisterExternal(c.secondServer, second, {MakeTool(c.secondTool)});

    EXPECT_EQ(names(r.ListTools()), (std::vector<std::string>{"a.b.c", "a.b.c"}));
    // The tool that lost the name still counts and is still listed; it just cannot be reached by
    // that name.
    EXPECT_EQ(r.GetToolCount(), 2u);
    auto result = r.CallTool("a.b.c", json::object());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->Content[0].Text, "second:" + c.secondTool);
    EXPECT_TRUE(first->Calls().empty());
  }
}

TEST_F(RouterTest, ServerWithoutClientIsNotFound) {
  // A server named "tev" always means the platform, which is absent here.
  auto tev = add("tev", {MakeTool("x")});
  // A null client may be registered: its tools are listed, calls to them fail with an error, and
  // Close passes over it without reporting one.
  router.RegisterExternal("ghost", nullptr, {MakeTool("y")});
  ASSERT_TRUE(router.Initialize().ok());
  EXPECT_EQ(names(router.ListTools()), (std::vector<std::string>{"tev.x", "ghost.y"}));

  struct Case {
    std::string tool, error;
  } cases[] = {
      {"tev.x", "MCP server 'tev' not found"},
      {"ghost.y", "MCP server 'ghost' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto result = router.CallTool(c.tool, json::object());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.error);
  }
  // The fake registered under "tev" is never called, because that name resolves to the platform
  // client even when there is none.
  EXPECT_TRUE(tev->Calls().empty());
  EXPECT_TRUE(router.Close().ok());
}

// With no platform, the operations that only it can serve return an error naming "tev", and
// Notifications returns null, which callers must check for. "tev" still heads the server names.
TEST_F(RouterTest, PlatformOperationsFailCleanlyWithoutPlatformClient) {
  EXPECT_EQ(router.Notifications(), nullptr);
  auto resources = router.ListResources();
  ASSERT_FALSE(resources.ok());
  EXPECT_EQ(resources.error().message(), "MCP server 'tev' not found");
  Status subscribed = router.SubscribeResource("tev://tasks");
  ASSERT_FALSE(subscribed.ok());
  EXPECT_EQ(subscribed.error().message(), "MCP server 'tev' not found");
  EXPECT_EQ(router.GetServerNames(), std::vector<std::string>{"tev"});
}

// One client's failure does not stop the others from being closed, and the joined message follows
// registration order with "b", which closed without error, left out. The router does not remember
// having closed: a second Close reaches each client again, so each count equals the round.
TEST_F(RouterTest, CloseAggregatesErrorsInOrderIsRepeatableAndKeepsTheTables) {
  auto a = add("a", {MakeTool("t1"), MakeTool("t2")}, Error("exit status 1"));
  auto b = add("b", {MakeTool("t3")});
  auto c = add("c", {}, Error("signal: killed"));
  ASSERT_TRUE(router.Initialize().ok());

  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    Status closed = router.Close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "errors closing MCP clients: a: exit status 1, c: signal: killed");
    EXPECT_EQ(a->CloseCount(), round);
    EXPECT_EQ(b->CloseCount(), round);
    EXPECT_EQ(c->CloseCount(), round);
    EXPECT_EQ(router.GetToolCount(), 3u);
    EXPECT_EQ(router.GetServerNames(), (std::vector<std::string>{"tev", "a", "b", "c"}));
    EXPECT_EQ(names(router.ListTools()), (std::vector<std::string>{"a.t1", "a.t2", "b.t3"}));
  }

  // Calls still go to the (closed) client, which reports its own failure.
  auto after = router.CallTool("b.t3", json::object());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "failed to send request: client closed");
  // The call was recorded by the client, which shows that the error came from there and that the
  // route outlived Close.
  EXPECT_EQ(b->Calls().size(), 1u);
}

TEST_F(RouterTest, CloseSucceedsWhenEveryClientDoes) {
  auto a = add("a", {MakeTool("t")});
  EXPECT_TRUE(router.Close().ok());
  EXPECT_TRUE(router.Close().ok());
  EXPECT_EQ(a->CloseCount(), 2);
}

// Each stdio client may spend its whole grace period in Close; the router closes
// them side by side so that a shutdown takes one grace period, not one per server.
TEST_F(RouterTest, ExternalClientsAreClosedSideBySide) {
  // A client whose Close is a meeting point: it counts itself in, wakes the others and returns OK
  // only once three are inside together. Closed in turn, the first would wait out its five seconds
  // alone and return an error, which the router would pass on.
  struct MeetingClient : ToolClient {
    std::mutex& mu;
    std::condition_variable& cv;
    int& inside;
    MeetingClient(std::mutex& m, std::condition_variable& c, int& i) : mu(m), cv(c), inside(i) {}
    Result<CallToolResult> CallTool(const std::string&, const json&) override { return CallToolResult{}; }
    Status Close() override {
      std::unique_lock<std::mutex> l(mu);
      inside++;
      cv.notify_all();
      // Closed one after another, nobody would ever meet the others here.
      if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return inside >= 3; })) return Error("closed alone");
      return OK();
    }
  };
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  for (const char* name : {"a", "b", "c"})
    router.RegisterExternal(name, std::make_shared<MeetingClient>(mu, cv, inside), {MakeTool("t")});
  Status closed = router.Close();
  EXPECT_TRUE(closed.ok()) << closed.error().message();
}

// A tool call in progress must not hold the router's lock: Close (write lock) and
// lookups go on while it waits in its client.
TEST_F(RouterTest, CallInProgressDoesNotBlockCloseOrLookups) {
  // One promise tells the test that the call is inside the client, the other lets the client
  // finish; together they fix the order of events without sleeping.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slow = std::make_shared<FakeToolClient>(
      "slow", [&](const std::string&, const json&) -> Result<CallToolResult> {
        entered.set_value();
        released.wait();
        return TextResult({"late"});
      });
  router.RegisterExternal("slow", slow, {MakeTool("wait")});

  // The explicit async policy puts the call on a thread of its own at once. A deferred call would
  // not start until get(), and the wait below would never see it enter.
  auto call = std::async(std::launch::async, [&] { return router.CallTool("slow.wait", json::object()); });
  // Close must start only after the call has reached the client, or the test could pass without
  // the two ever overlapping.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  auto closing = std::async(std::launch::async, [&] {
    (void)router.Close();
    return router.GetToolCount();
  });
  // Kept in a variable and checked only after the release. Leaving the test here would block for
  // good, since the futures' destructors wait for threads that still need release to be set.
  bool closedWhileCalling = closing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(closedWhileCalling);
  // Close leaves the tables alone, so the one registered tool is still counted.
  EXPECT_EQ(closing.get(), 1u);
  auto result = call.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Content[0].Text, "late");
}

// Puts a connected SSE client in front of a fake platform, so calls travel as real messages. The
// tool names are chosen to clash: "a.b" is also what server "a" lists for a tool "b", and "x" is
// what "tev.x" resolves to.
class RouterWithPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.SetTools(json::array({
        {{"name", "query"}, {"description", "read"}, {"inputSchema", {{"type", "object"}}}},
        {{"name", "a.b"}, {"inputSchema", {{"type", "object"}}}},
        {{"name", "x"}, {"inputSchema", {{"type", "object"}}}},
    }));
    // Answers carry the prefix "tev:", which tells the platform's replies from those of the fake
    // external clients.
    platform.SetToolHandler([](const std::string& name, const json&) {
      return json{{"content", json::array({{{"type", "text"}, {"text", "tev:" + name}}})}};
    });
    platform.SetResources(json::array({{{"uri", "tev://tasks"}, {"name", "Tasks"}}}));
    SSEOptions options;
    options.requestTimeout = options.responseTimeout = options.endpointTimeout = std::chrono::seconds(5);
    client = NewSSEClient(platform.URL(), "tok", options);
    // Connecting comes after the tools and handlers are set and before any router exists, because
    // the tests hand the router a client that is ready to list tools.
    Status connected = client->Connect();
    ASSERT_TRUE(connected.ok()) << connected.error().message();
  }

  // The platform's tools/call messages, as (name, arguments).
  std::vector<std::pair<std::string, json>> platformCalls() const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& m : platform.Messages()) {
      // The type check must come first: value() throws on JSON that is not an object.
      if (m.is_object() && m.value("method", "") == "tools/call")
        out.emplace_back(m["params"].value("name", ""), m["params"].value("arguments", json()));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the
  // platform it talks to goes away, and the log capture outlasts both.
  LogCapture logs;
  FakePlatform platform;
  std::shared_ptr<MCPClient> client;
};

// Initialize runs after the external registrations, so the platform's tools are listed last and
// win the shared name "a.b". The external server called "tev" is listed and closed like the
// others, but "tev.x" calls the platform's "x".
TEST_F(RouterWithPlatformTest, PlatformToolsComeLastAndOwnTheirNames) {
  ToolRouter router(client);
  auto a = std::make_shared<FakeToolClient>("a");
  auto tevNamed = std::make_shared<FakeToolClient>("tev-named");
  router.RegisterExternal("a", a, {MakeTool("b")});
  router.RegisterExternal("tev", tevNamed, {MakeTool("x")});
  ASSERT_TRUE(router.Initialize().ok());

  EXPECT_TRUE(logs.Contains("Discovered 3 TEV tools: [query a.b x]"));
  std::vector<Tool> listed = router.ListTools();
  EXPECT_EQ(names(listed), (std::vector<std::string>{"a.b", "tev.x", "query", "a.b", "x"}));
  EXPECT_EQ(listed[2].Description, "read");
  // "tev" appears twice: first the platform's fixed entry, then the external server registered
  // under the same name.
  EXPECT_EQ(router.GetServerNames(), (std::vector<std::string>{"tev", "a", "tev"}));
  EXPECT_EQ(router.GetToolCount(), 5u);

  struct Case {
    std::string tool, platformName;
  } cases[] = {
      {"query", "query"},  // the platform's own
      {"a.b", "a.b"},      // same listed name as a's tool; the platform registered later
      {"tev.x", "x"},      // a server named "tev" means the platform
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto result = router.CallTool(c.tool, json{{"q", 1.0}});
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(result->Content.size(), 1u);
    EXPECT_EQ(result->Content[0].Text, "tev:" + c.platformName);
    auto calls = platformCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().first, c.platformName);
    // The number went out as 1.0 and is compared with the integer 1; the JSON library compares
    // numbers by value across the two types.
    EXPECT_EQ(calls.back().second, (json{{"q", 1}}));
  }
  EXPECT_TRUE(a->Calls().empty());
  EXPECT_TRUE(tevNamed->Calls().empty());

  auto resources = router.ListResources();
  ASSERT_TRUE(resources.ok()) << resources.error().message();
  ASSERT_EQ(resources->size(), 1u);
  EXPECT_EQ((*resources)[0].URI, "tev://tasks");
  EXPECT_TRUE(router.SubscribeResource("tev://tasks").ok());
  EXPECT_EQ(router.Notifications(), client->Notifications());

  EXPECT_TRUE(router.Close().ok());
  EXPECT_TRUE(router.Close().ok());
  EXPECT_EQ(a->CloseCount(), 2);
  EXPECT_EQ(tevNamed->CloseCount(), 2);
  EXPECT_EQ(router.GetToolCount(), 5u);
  // The tables still hold "query" after Close, so the failure comes from the closed connection and
  // not from the lookup.
  EXPECT_FALSE(router.CallTool("query", json::object()).ok());
}

TEST_F(RouterWithPlatformTest, FailedPlatformListRegistersNothing) {
  // Replaces the platform's handling only after SetUp has connected. Each request with an id gets
  // the error; messages without one are notifications, which take no reply.
  platform.SetHandler([](const std::string& method, const json&, const json& id) -> std::optional<json> {
    if (id.is_null()) return std::nullopt;
    return FakePlatform::ErrorFor(id, -32000, "tools unavailable");
  });
  ToolRouter router(client);
  router.RegisterExternal("a", std::make_shared<FakeToolClient>("a"), {MakeTool("b")});
  Status initialized = router.Initialize();
  ASSERT_FALSE(initialized.ok());
  EXPECT_EQ(initialized.error().message(), "failed to list TEV tools: RPC error -32000: tools unavailable");
  // A failed listing leaves the tables as they were: the external tool registered earlier stays,
  // no platform tool is added, and no "Discovered" line is logged.
  EXPECT_EQ(names(router.ListTools()), std::vector<std::string>{"a.b"});
  EXPECT_FALSE(logs.Contains("Discovered"));
  (void)router.Close();
}

// Follows the platform through a loss and a reconnection: a call in flight is cut off, new calls
// fail without waiting, the old tool list stays up during the gap, and the replacement's list then
// takes the place of the old platform tools only.
TEST_F(RouterWithPlatformTest, DetachedPlatformFailsCallsAtOnceUntilAReplacementTakesOver) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  platform.SetToolHandler([&](const std::string& name, const json&) {
    // Only "x" is held back, so there is a call in flight to interrupt. The wait gives up after
    // ten seconds, so a failed test cannot hang the platform's thread.
    if (name == "x") {
      std::unique_lock<std::mutex> l(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
    }
    return json{{"content", json::array({{{"type", "text"}, {"text", "tev:" + name}}})}};
  });
  ToolRouter router(client);
  auto ext = std::make_shared<FakeToolClient>("ext");
  router.RegisterExternal("a", ext, {MakeTool("b"), MakeTool("c")});
  ASSERT_TRUE(router.Initialize().ok());

  // A call in flight on the old client when the platform goes away.
  auto inFlight = std::async(std::launch::async, [&] { return router.CallTool("x", json::object()); });
  {
    std::unique_lock<std::mutex> l(mu);
    // Detaching before the platform has the call would test a call that was never sent.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return entered; }));
  }
  auto start = std::chrono::steady_clock::now();
  router.DetachPlatform();
  // The handler is still holding its answer at this point, so the call can only have ended because
  // the connection was closed.
  auto interrupted = inFlight.get();
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().message(), "connection closed");
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }

  const std::string gap = "MCP server 'tev' is disconnected: reconnecting";
  auto during = router.CallTool("query", json::object());
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().message(), gap);
  EXPECT_EQ(router.ListResources().error().message(), gap);
  EXPECT_EQ(router.SubscribeResource("tev://tasks").error().message(), gap);
  EXPECT_EQ(router.Notifications(), nullptr);
  // Covers everything since the detach. The client's time-outs are five seconds, so staying under
  // two shows that none of these calls sat waiting for one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The external server is not part of the gap.
  ASSERT_TRUE(router.CallTool("a.c", json::object()).ok());
  EXPECT_EQ(ext->CloseCount(), 0);
  // The old platform's tools remain listed while it is away, which is why "query" got the
  // reconnecting error above and not "unknown tool".
  EXPECT_EQ(names(router.ListTools()), (std::vector<std::string>{"a.b", "a.c", "query", "a.b", "x"}));

  // The new platform lists other tools: "a.b" is gone, so a's tool owns the name again.
  platform.SetTools(json::array({
      {{"name", "query"}, {"inputSchema", {{"type", "object"}}}},
      {{"name", "mutate"}, {"inputSchema", {{"type", "object"}}}},
  }));
  SSEOptions options;
  options.requestTimeout = options.responseTimeout = options.endpointTimeout = std::chrono::seconds(5);
  // The new client is connected and its tools are fetched before the router hears of it, so the
  // router receives a client and a tool list that are ready together. The different token makes
  // its requests recognisable.
  auto fresh = NewSSEClient(platform.URL(), "tok2", options);
  ASSERT_TRUE(fresh->Connect().ok());
  auto listed = fresh->ListTools();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  router.ReplacePlatform(fresh, *listed);

  EXPECT_TRUE(logs.Contains("Discovered 2 TEV tools: [query mutate]"));
  EXPECT_EQ(names(router.ListTools()), (std::vector<std::string>{"a.b", "a.c", "query", "mutate"}));
  EXPECT_EQ(router.GetToolCount(), 4u);
  EXPECT_EQ(router.Notifications(), fresh->Notifications());
  auto viaFresh = router.CallTool("mutate", json::object());
  ASSERT_TRUE(viaFresh.ok()) << viaFresh.error().message();
  EXPECT_EQ(viaFresh->Content[0].Text, "tev:mutate");
  // The last request carries the new token, so the call went through the replacement and not the
  // detached client.
  EXPECT_EQ(platform.Requests().back().Header("Authorization"), "Bearer tok2");
  auto external = router.CallTool("a.b", json::object());
  ASSERT_TRUE(external.ok());
  EXPECT_EQ(external->Content[0].Text, "ext:b");
  // A tool that only the old platform had loses its route in the swap, so its name is now unknown.
  EXPECT_EQ(router.CallTool("x", json::object()).error().message(), "unknown tool: x");
  (void)router.Close();
}

// Drives RegisterExternalServers with files written for each test and reads the result from the
// router's tables and the log.
class RegisterServersTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& text) {
    // The process id and the test's name keep test processes running at the same time from
    // overwriting each other's files.
    path_ = ::testing::TempDir() + "tev_mcp_servers_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override {
    // The path stays empty in a test that writes no file, and then there is nothing to remove.
    if (!path_.empty()) std::remove(path_.c_str());
  }

  LogCapture logs;
  ToolRouter router{nullptr};
  std::string path_;
};

// A missing file is not an error: the call succeeds, and the log alone tells that no external
// server will start.
TEST_F(RegisterServersTest, MissingFileRegistersNothingAndSaysSo) {
  std::string path = ::testing::TempDir() + "tev_no_such_config.json";
  ASSERT_TRUE(RegisterExternalServers(router, path).ok());
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "Loading MCP server configuration from " + path,
                              "Warning: MCP config file " + path +
                                  " does not exist, so no external MCP servers will start",
                          }));
  EXPECT_EQ(router.GetServerNames(), std::vector<std::string>{"tev"});
}

// Valid JSON in another layout also counts as success. The ignored members are named in the file's
// order, "servers" before "inputs", not sorted.
TEST_F(RegisterServersTest, FileInAnotherLayoutNamesWhatItIgnored) {
  std::string path = writeFile(R"({"servers": {"mem": {"command": "npx"}}, "inputs": []})");
  ASSERT_TRUE(RegisterExternalServers(router, path).ok());
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "Loading MCP server configuration from " + path,
                              "Warning: MCP config file " + path +
                                  " has no \"mcpServers\" member, so no external MCP servers will start; "
                                  "ignored: \"servers\", \"inputs\"",
                          }));
  EXPECT_EQ(router.GetServerNames(), std::vector<std::string>{"tev"});
}

TEST_F(RegisterServersTest, UnreadableFileIsReturnedAsTheError) {
  // The JSON breaks off after the colon, so parsing fails. Unlike a missing file, this is returned
  // to the caller, after the loading line has been logged.
  std::string path = writeFile("{\"mcpServers\": ");
  Status loaded = RegisterExternalServers(router, path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_FALSE(loaded.error().message().empty());
  EXPECT_TRUE(logs.Contains("Loading MCP server configuration from " + path));
  EXPECT_EQ(router.GetServerNames(), std::vector<std::string>{"tev"});
}

// One server's failure to start costs only that server: registration as a whole still succeeds,
// and neither its name nor any tool enters the tables.
TEST_F(RegisterServersTest, ServerThatCannotStartIsLeftOutWithAWarning) {
  std::string path = writeFile(R"({"mcpServers": {"ghost": {"command": "/nonexistent/tev-no-such-server"}}})");
  ASSERT_TRUE(RegisterExternalServers(router, path).ok());
  EXPECT_EQ(router.GetServerNames(), std::vector<std::string>{"tev"});
  EXPECT_EQ(router.GetToolCount(), 0u);

  std::string warning;
  for (const auto& line : logs.Lines())
    if (line.rfind("Warning: ", 0) == 0) warning = line;
  const std::string prefix = "Warning: Failed to add external MCP server 'ghost': failed to start MCP server 'ghost': ";
  ASSERT_EQ(warning.rfind(prefix, 0), 0u) << warning;
  // The search begins past the prefix, so it must find the phrase a second time: the warning wraps
  // an error that itself names the server.
  EXPECT_NE(warning.find("failed to start MCP server 'ghost'", prefix.size()), std::string::npos) << warning;
}

}  // namespace
}  // namespace tev
