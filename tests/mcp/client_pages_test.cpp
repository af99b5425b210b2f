// Lists follow the server's cursors: every page of tools and resources is
// fetched, and a server whose cursors never end is stopped with an error.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mcp/client.h"
#include "mcp/records.h"
#include "mcp/stdio_transport.h"

namespace tev {
namespace {

using namespace std::chrono_literals;

// The build directory comes from a macro set at compile time, so the tests run the fake server
// built beside them and don't search PATH for one.
const std::string kFake = std::string(TEV_BUILD_DIR) + "/fake_mcp_server";

// Starts the fake server with the given flags and returns a client that has finished its
// handshake. The checks are EXPECT, since ASSERT can't be used in a function that returns a value:
// a failed start is recorded and the caller still gets the client. The name "pager" is the one the
// expected errors below quote.
std::shared_ptr<MCPClient> server(std::vector<std::string> args) {
  MCPServerConfig config;
  config.Command = kFake;
  config.Args = std::move(args);
  StdioOptions o;
  // Long lists under a sanitizer on a loaded machine take their time; no case
  // here is about time.
  o.responseTimeout = 60s;
  auto client = NewStdioClient("pager", config, o);
  EXPECT_TRUE(client->Connect());
  EXPECT_TRUE(client->Initialize());
  return client;
}

// Keeps the order and any duplicates, so one comparison with the wanted names catches a page that
// is lost, repeated or out of place.
std::vector<std::string> toolNames(const std::vector<Tool>& tools) {
  std::vector<std::string> names;
  for (const Tool& t : tools) names.push_back(t.Name);
  return names;
}

std::vector<std::string> resourceURIs(const std::vector<Resource>& resources) {
  std::vector<std::string> uris;
  for (const Resource& r : resources) uris.push_back(r.URI);
  return uris;
}

// Five items make the page edges differ by case: size 2 gives a,b then c,d then e, size 1 gives
// five pages, and size 5 fills one page exactly.
TEST(ClientPagesTest, EveryPageIsListedInOrder) {
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  struct Case {
    const char* name;
    std::vector<std::string> pageArgs;
  } cases[] = {
      {"no pages at all", {}},
      {"one item a page", {"--page-size", "1"}},
      {"two a page, the last page short", {"--page-size", "2"}},
      {"the whole list on one page", {"--page-size", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--tools", "a,b,c,d,e", "--resources", "a,b,c,d,e"};
    // With no page flags the server gets no --page-size at all, which is the case of a server that
    // doesn't page.
    args.insert(args.end(), c.pageArgs.begin(), c.pageArgs.end());
    auto client = server(args);
    auto tools = client->ListTools();
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_EQ(toolNames(*tools), five);
    // Asked on the same client after the tools, so the resource list must begin at its own first
    // page, whatever cursors the tools went through.
    auto resources = client->ListResources();
    ASSERT_TRUE(resources) << resources.error().message();
    EXPECT_EQ(resourceURIs(*resources), five);
    (void)client->Close();
  }
}

// The two cases need different stops. A repeated cursor can be recognised by itself, while cursors
// that are fresh each time can only be stopped by counting pages.
TEST(ClientPagesTest, CursorsThatNeverEndAreAnError) {
  struct Case {
    const char* name;
    const char* flag;
    std::string error;
  } cases[] = {
      {"a cursor given twice", "--cursor-loop", "MCP server 'pager' gave cursor \"again\" of tools/list a second time"},
      {"a fresh cursor on every page", "--endless-pages",
       "MCP server 'pager' has more than " + std::to_string(kMaxListPages) + " pages of tools/list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server({"--tools", "a", c.flag});
    auto tools = client->ListTools();
    // The pages read before the stop are not handed out as a shorter list: the whole call fails.
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().message(), c.error);
    EXPECT_EQ(tools.error().kind(), ErrorKind::kProtocol);
    (void)client->Close();
  }
}

// The bound itself: a list of exactly kMaxListPages pages is read whole.
TEST(ClientPagesTest, AListOfTheMostPagesIsReadWhole) {
  std::string names;
  // Gives "t0,t1,t2" and so on; at one name a page, the number of names is also the number of
  // pages.
  for (size_t i = 0; i < kMaxListPages; i++) names += (i ? ",t" : "t") + std::to_string(i);
  auto client = server({"--tools", names, "--page-size", "1"});
  auto tools = client->ListTools();
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), kMaxListPages);
  EXPECT_EQ(tools->back().Name, "t" + std::to_string(kMaxListPages - 1));
  (void)client->Close();
}

// A quote inside a cursor must be escaped, or the params would not be valid JSON. A cursor of the
// wrong type is an error that names the field, not the end of the list.
TEST(ClientPagesTest, TheNextPageIsAskedForWithTheCursorAsItsOnlyParam) {
  EXPECT_EQ(EncodeCursorParams("page-2"), R"({"cursor":"page-2"})");
  EXPECT_EQ(EncodeCursorParams("a\"b"), R"({"cursor":"a\"b"})");
  ListToolsResult page;
  Status st = Decode(json::parse(R"({"tools":[],"nextCursor":7})"), page);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field ListToolsResult.nextCursor of type string");
}

// For n = 3 this gives "t0,t1,t2"; for 0 it gives an empty string.
std::string numberedNames(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += (i ? ",t" : "t") + std::to_string(i);
  return out;
}

// One server's list holds at most 10,000 tools over all its pages, counted
// before a page is decoded.
TEST(ClientPagesTest, ToolCountIsBoundedOverAllPages) {
  struct Case {
    const char* name;
    size_t tools;
    std::vector<std::string> pageArgs;
    bool ok;
  } cases[] = {
      {"10000 on one page", 10000, {}, true},
      {"10000 on two pages", 10000, {"--page-size", "5000"}, true},
      {"10001 on one page", 10001, {}, false},
      {"10001 over three pages", 10001, {"--page-size", "5000"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--tools", numberedNames(c.tools)};
    args.insert(args.end(), c.pageArgs.begin(), c.pageArgs.end());
    auto client = server(args);
    auto tools = client->ListTools();
    if (c.ok) {
      ASSERT_TRUE(tools.ok()) << tools.error().message();
      EXPECT_EQ(tools->size(), c.tools);
      // Numbering starts at 0, so the last of 10000 tools is t9999.
      EXPECT_EQ(tools->back().Name, "t" + std::to_string(c.tools - 1));
    } else {
      ASSERT_FALSE(tools.ok());
      EXPECT_EQ(tools.error().message(), "MCP server 'pager' lists more than 10000 tools");
    }
    (void)client->Close();
  }
}

// And at most 16 MiB of tools/list responses over all pages: each line here
// is padded to its size, line feed included, which the count leaves out.
TEST(ClientPagesTest, ToolListBytesAreBoundedOverAllPages) {
  // 8 MiB and one byte for the line feed. Two such lines count as 2 x 8388608 = 16777216 bytes,
  // exactly 16 MiB, which is still allowed; one more byte in the second line is refused.
  const size_t half = (8u << 20) + 1;
  struct Case {
    const char* name;
    std::string pads;
    bool ok;
  } cases[] = {
      {"16 MiB in two pages", std::to_string(half) + "," + std::to_string(half), true},
      {"a byte more", std::to_string(half) + "," + std::to_string(half + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two tools at one a page make two responses, one for each size in the pads.
    auto client = server({"--tools", "a,b", "--page-size", "1", "--pad-lists", c.pads});
    auto tools = client->ListTools();
    if (c.ok) {
      ASSERT_TRUE(tools.ok()) << tools.error().message();
      EXPECT_EQ(toolNames(*tools), (std::vector<std::string>{"a", "b"}));
    } else {
      ASSERT_FALSE(tools.ok());
      EXPECT_EQ(tools.error().message(), "MCP server 'pager' lists more than 16 MiB of tools");
    }
    (void)client->Close();
  }
}

}  // namespace
}  // namespace tev
