/*
 * Checks how JSON text becomes a list of MCP server entries, and how problems in it are sorted:
 * some fail the whole load, some only mark one entry through its Invalid field, and some add a
 * warning to a usable result. The usual path is to write a case's text into a temporary directory,
 * pass the path to LoadMCPConfig, and compare the describe() lines or the error message with the
 * expected text. ParseMCPConfig is called directly where the outcome does not depend on a path.
 * Environment variables have to be set or unset before the load, because references such as
 * ${NAME} are resolved while loading.
 */
#include "mcp/server_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <fstream>

#include "base/json.h"
#include "test_util.h"

namespace tev {
namespace {

using testing::ScopedEnv;

// One line per server: name: command=... args=[...] env=[K=V ...], in load order;
// a remote entry adds url=... type=... headers=[K=V ...], one that inherits the
// whole environment inheritEnv, an unusable one invalid=...
std::string describe(const MCPConfig& config) {
  // Timeout, Restart and SecretVariables are not printed, so a table that compares only this text
  // says nothing about them; they have tests of their own below. A new field that should show up
  // in the tables must be added here, and then the expected strings change with it.
  std::string out;
  for (const auto& [name, s] : config.MCPServers) {
    out += name + ": command=" + s.Command + " args=[";
    // The separator goes before each element but the first, so an empty last element still shows:
    // the list "a", null prints as [a ] with the space kept.
    for (size_t i = 0; i < s.Args.size(); i++) out += (i ? " " : "") + s.Args[i];
    out += "] env=[";
    bool first = true;
    // Variables come out in the order of the container, not of the file: the expected strings have
    // them sorted by name, so B=2, A=1 in the file prints as A=1 B=2.
    for (const auto& [k, v] : s.Env) {
      out += (first ? "" : " ") + k + "=" + v;
      first = false;
    }
    out += "]";
    // Printed for remote entries alone, so an expected line without url= also states that the
    // entry was not taken as remote, even where the file gave it a "type".
    if (s.IsRemote()) {
      out += " url=" + s.URL + " type=" + s.Type + " headers=[";
      first = true;
      for (const auto& [k, v] : s.Headers) {
        out += (first ? "" : " ") + k + "=" + v;
        first = false;
      }
      out += "]";
    }
    if (s.InheritEnv) out += " inheritEnv";
    // The reason comes last on the line, after fields that are printed even for an unusable entry.
    // That lets the tables check that such an entry keeps its headers or env as the file had them.
    if (s.Invalid) out += " invalid=" + s.Invalid->message();
    out += "\n";
  }
  return out;
}

// Gives each test its own new directory, since googletest builds a fresh fixture object per test.
// Files written by one test are therefore never seen by another.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six trailing X characters in place, so they must end the string and
    // the buffer must be writable. Afterwards tmpl itself holds the real name.
    std::string tmpl = ::testing::TempDir() + "mcp_config_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Set only after mkdtemp has succeeded. If it fails, dir_ stays empty, and TearDown, which
    // googletest still runs, removes nothing.
    dir_ = tmpl;
  }
  // The quotes keep a path with spaces in one piece. rm removes symbolic links themselves and does
  // not follow them, so the looping and dangling links made below go with the directory.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Opening truncates, which lets a loop reuse one
    // name. Binary mode keeps bytes such as \r\n as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_;
};

// One row for a load that must succeed. Shared by the tables for plain, remote and child
// environment entries, so want has to follow the exact format of describe(), including the newline
// after each server.
struct GoodCase {
  const char* name;
  std::string text;
  const char* want;  // describe() of the result
};

TEST_F(ConfigFileTest, LoadsWhatTheFileSays) {
  // Duplicates follow two rules. A repeated server replaces the whole entry but keeps the first
  // one's place: a, b, a gives a then b, with a's earlier args gone. A repeated member replaces
  // only that member, so args ["p"] survives a second "command". For member names, the exact
  // spelling beats other letter cases wherever it stands; among other spellings the later wins.
  // Server and variable names are compared exactly.
  const GoodCase cases[] = {
      {"top-level null", "null", ""},
      {"empty object", "{}", ""},
      {"servers null", R"({"mcpServers":null})", ""},
      {"servers empty", R"({"mcpServers":{}})", ""},
      {"white space around", " \n\t{\"mcpServers\":{}}\r\n ", ""},
      {"full entry", R"({"mcpServers":{"fs":{"command":"npx","args":["-y","pkg"],"env":{"B":"2","A":"1"}}}})",
       "fs: command=npx args=[-y pkg] env=[A=1 B=2]\n"},
      {"args and env missing", R"({"mcpServers":{"x":{"command":"run"}}})", "x: command=run args=[] env=[]\n"},
      {"null members", R"({"mcpServers":{"x":{"command":null,"args":null,"env":null}}})",
       "x: command= args=[] env=[]\n"},
      {"null entry", R"({"mcpServers":{"x":null}})", "x: command= args=[] env=[]\n"},
      {"null list element and variable value", R"({"mcpServers":{"x":{"args":["a",null],"env":{"K":null}}}})",
       "x: command= args=[a ] env=[K=]\n"},
      {"file order kept", R"({"mcpServers":{"zeta":{"command":"z"},"alpha":{"command":"a"},"mid":{}}})",
       "zeta: command=z args=[] env=[]\nalpha: command=a args=[] env=[]\nmid: command= args=[] env=[]\n"},
      {"later duplicate server wins in place",
       R"({"mcpServers":{"a":{"command":"1","args":["x"]},"b":{"command":"2"},"a":{"command":"3"}}})",
       "a: command=3 args=[] env=[]\nb: command=2 args=[] env=[]\n"},
      {"later null duplicate empties the entry", R"({"mcpServers":{"a":{"command":"1"},"a":null}})",
       "a: command= args=[] env=[]\n"},
      {"later duplicate member wins", R"({"mcpServers":{"a":{"command":"1","args":["p"],"command":"2"}}})",
       "a: command=2 args=[p] env=[]\n"},
      {"later duplicate variable wins", R"({"mcpServers":{"a":{"env":{"K":"1","K":"2"}}}})",
       "a: command= args=[] env=[K=2]\n"},
      {"later duplicate servers member wins", R"({"mcpServers":{"a":{}},"mcpServers":{"b":{}}})",
       "b: command= args=[] env=[]\n"},
      {"member names in other letter cases", R"({"MCPSERVERS":{"a":{"COMMAND":"c","Args":["x"],"ENV":{"K":"v"}}}})",
       "a: command=c args=[x] env=[K=v]\n"},
      {"exact member beats an earlier other case", R"({"mcpServers":{"a":{"Command":"other","command":"exact"}}})",
       "a: command=exact args=[] env=[]\n"},
      {"exact member beats a later other case", R"({"mcpServers":{"a":{"command":"exact","COMMAND":"other"}}})",
       "a: command=exact args=[] env=[]\n"},
      {"exact servers member beats a later other case", R"({"mcpServers":{"y":{}},"McpServers":{"x":{}}})",
       "y: command= args=[] env=[]\n"},
      {"among other cases the later wins", R"({"mcpservers":{"x":{}},"MCPServers":{"y":{}}})",
       "y: command= args=[] env=[]\n"},
      {"server names are case-sensitive", R"({"mcpServers":{"A":{"command":"1"},"a":{"command":"2"}}})",
       "A: command=1 args=[] env=[]\na: command=2 args=[] env=[]\n"},
      {"variable names are case-sensitive", R"({"mcpServers":{"a":{"env":{"k":"1","K":"2"}}}})",
       "a: command= args=[] env=[K=2 k=1]\n"},
      {"members of other client styles ignored",
       R"({"mcpServers":{"remote":{"url":"http://127.0.0.1:9/mcp","type":"sse","disabled":true,)"
       R"("transport":{"X":[1,{"y":null}]}}},"globalShortcut":"Ctrl+Space","other":[[[[[1]]]]]})",
       "remote: command= args=[] env=[] url=http://127.0.0.1:9/mcp type=sse headers=[]\n"},
      {"any server name", R"({"mcpServers":{"":{"command":"e"},"a.b":{"command":"d"},"caf\u00e9":{}}})",
       ": command=e args=[] env=[]\na.b: command=d args=[] env=[]\ncaf\xC3\xA9: command= args=[] env=[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadMCPConfig(write("config.json", c.text));
    // ASSERT leaves the whole test, so the dereference below is reached only with a loaded
    // configuration. The streamed error() is evaluated only when the check fails.
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(describe(*config), c.want);
    // front() runs only if the check fails, which means there is at least one warning to show.
    EXPECT_TRUE(config->Warnings.empty()) << config->Warnings.front();
  }
}

// Loads the example from the source tree, so that file and this test must change together: it has
// to stay free of warnings and hold exactly one server, "mem", started with npx.
TEST_F(ConfigFileTest, InstalledExampleLoads) {
  auto config = LoadMCPConfig(std::string(TEV_SOURCE_DIR) + "/packaging/servers.json.example");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_TRUE(config->Warnings.empty());
  // Fatal, because the lines below index element 0.
  ASSERT_EQ(config->MCPServers.size(), 1u);
  EXPECT_EQ(config->MCPServers[0].first, "mem");
  EXPECT_EQ(config->MCPServers[0].second.Command, "npx");
}

// The warning needs two things: no servers member in any letter case, and at least one other
// member to name. A servers member that is null or spelled differently counts as present, and an
// empty object has nothing to report.
TEST_F(ConfigFileTest, FileWithoutServersMemberButOthersNamesThem) {
  // The names are listed in file order and quoted with JSON escapes, so a"b appears as "a\"b" and
  // an empty name as "". The text starts in mid-sentence because the parser knows no path.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"another layout", R"({"servers":{"a":{"command":"x"}},"inputs":[]})",
       {"has no \"mcpServers\" member, so no external MCP servers will start; ignored: \"servers\", \"inputs\""}},
      {"one member", R"({"mcp":{"servers":{}}})",
       {"has no \"mcpServers\" member, so no external MCP servers will start; ignored: \"mcp\""}},
      {"names quoted as written", R"({"a\"b":1,"":2})",
       {"has no \"mcpServers\" member, so no external MCP servers will start; ignored: \"a\\\"b\", \"\""}},
      {"servers member in another case", R"({"MCPSERVERS":{},"x":1})", {}},
      {"servers member null", R"({"mcpServers":null,"x":1})", {}},
      {"empty object", "{}", {}},
      {"null", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseMCPConfig(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    // Compares the whole list, so an extra warning fails the case just as a missing one does.
    EXPECT_EQ(parsed->Warnings, c.warnings);
    EXPECT_TRUE(parsed->MCPServers.empty());
  }
  // The same situation through a file: the warning is now a full sentence, with "MCP config file"
  // and the path in front of the text the parser gives.
  std::string path = write("vscode.json", R"({"servers":{}})");
  auto loaded = LoadMCPConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Warnings, std::vector<std::string>{"MCP config file " + path +
                                                       " has no \"mcpServers\" member, so no external MCP "
                                                       "servers will start; ignored: \"servers\""});
}

// One row for a load that must fail as a whole. Only a fragment is compared, so wording around it
// may change without touching the table.
struct BadCase {
  const char* name;
  std::string text;
  const char* fragment;  // part of the decoder's error
};

TEST_F(ConfigFileTest, RejectsWhatIsNotTheFormat) {
  // A value of the wrong kind fails the file even if it would have been discarded, as with a
  // number under "Command" beside a proper "command", or a first "a" that a later "a" replaces.
  // Kinds are thus checked on everything under the servers member, not just on what survives the
  // duplicate rules. Where a fragment holds a path, it pins the place named in the message, down
  // to the index in args[1] or the key in env["K"].
  const BadCase cases[] = {
      {"empty file", "", "unexpected end of input"},
      {"white space only", " \n\t\r\n", "unexpected end of input"},
      {"byte order mark", "\xEF\xBB\xBF{\"mcpServers\":{}}", "byte order mark"},
      {"not JSON", "mcpServers: {}", "syntax error"},
      {"truncated", R"({"mcpServers":{"a":{)", "syntax error"},
      {"two values", "{} {}", "syntax error"},
      {"top level a list", "[]", "cannot unmarshal array into the configuration"},
      {"top level a number", "1", "cannot unmarshal number"},
      {"top level a string", R"("x")", "cannot unmarshal string"},
      {"top level a flag", "true", "cannot unmarshal bool"},
      {"servers a list", R"({"mcpServers":[]})", "cannot unmarshal array into mcpServers"},
      {"servers a string", R"({"mcpServers":"a"})", "cannot unmarshal string into mcpServers"},
      {"servers in other case a number", R"({"MCPSERVERS":5})", "cannot unmarshal number into mcpServers"},
      {"entry a string", R"({"mcpServers":{"a":"npx"}})", R"(cannot unmarshal string into mcpServers["a"])"},
      {"entry a list", R"({"mcpServers":{"a":["npx"]}})", "cannot unmarshal array"},
      {"command a number", R"({"mcpServers":{"a":{"command":1}}})", R"(mcpServers["a"].command (want string))"},
      {"command an object", R"({"mcpServers":{"a":{"command":{}}}})", "cannot unmarshal object"},
      {"args a string", R"({"mcpServers":{"a":{"args":"-y"}}})", R"(mcpServers["a"].args (want array)"},
      {"args element a number", R"({"mcpServers":{"a":{"args":["ok",2]}}})", R"(mcpServers["a"].args[1])"},
      {"args element a list", R"({"mcpServers":{"a":{"args":[["x"]]}}})", "cannot unmarshal array"},
      {"env a list", R"({"mcpServers":{"a":{"env":["K=V"]}}})", R"(mcpServers["a"].env (want object)"},
      {"env value a number", R"({"mcpServers":{"a":{"env":{"K":1}}}})", R"(mcpServers["a"].env["K"])"},
      {"env value an object", R"({"mcpServers":{"a":{"env":{"K":{"deep":[1]}}}}})", "cannot unmarshal object"},
      {"wrong kind in the losing letter case", R"({"mcpServers":{"a":{"Command":1,"command":"x"}}})",
       "cannot unmarshal number"},
      {"wrong kind in an overwritten member", R"({"mcpServers":{"a":{"command":1,"command":"x"}}})",
       "cannot unmarshal number"},
      {"wrong kind in an overwritten server", R"({"mcpServers":{"a":1,"a":{}}})", "cannot unmarshal number"},
      {"inheritEnv a string", R"({"mcpServers":{"a":{"command":"c","inheritEnv":"true"}}})",
       R"(cannot unmarshal string into mcpServers["a"].inheritEnv (want bool))"},
      {"inheritEnv a number", R"({"mcpServers":{"a":{"command":"c","inheritEnv":1}}})",
       R"(mcpServers["a"].inheritEnv (want bool))"},
      {"url a number", R"({"mcpServers":{"a":{"url":8080}}})", R"(mcpServers["a"].url (want string))"},
      {"type a flag", R"({"mcpServers":{"a":{"url":"http://h/","type":true}}})", R"(mcpServers["a"].type)"},
      {"headers a list", R"({"mcpServers":{"a":{"url":"http://h/","headers":["X: 1"]}}})",
       R"(mcpServers["a"].headers (want object)"},
      {"header value a number", R"({"mcpServers":{"a":{"url":"http://h/","headers":{"X":1}}}})",
       R"(mcpServers["a"].headers["X"])"},
      {"timeout a string", R"({"mcpServers":{"a":{"command":"x","timeout":"30"}}})",
       R"(cannot unmarshal string into mcpServers["a"].timeout (want number))"},
      // Deep inside an ignored member, where nothing is kept but the depth still counts.
      {"nested one past the depth limit",
       R"({"mcpServers":{},"x":)" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}",
       "exceeds maximum nesting depth 1000"},
      {"a million levels", std::string(1000000, '['), "exceeds maximum nesting depth 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadMCPConfig(write("config.json", c.text));
    ASSERT_FALSE(config.ok());
    const std::string& msg = config.error().message();
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The
    // prefix tells a parse failure from a read failure, which begins with "failed to read".
    EXPECT_EQ(msg.rfind("failed to parse MCP config file: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.fragment), std::string::npos) << msg;
  }
}

TEST_F(ConfigFileTest, RemoteEntries) {
  // These objects must outlive the loads below, since references are resolved inside
  // LoadMCPConfig.
  ScopedEnv token("TEV_TEST_TOKEN", "tok-123");
  // Set but empty is different from unset: this one expands to nothing and the entry stays usable,
  // while a reference to an unset variable makes the entry invalid.
  ScopedEnv empty("TEV_TEST_EMPTY", "");
  // In an HTTP request, CR LF ends a header line, so this value would turn one header into two.
  // The entry that takes it is expected to be invalid for holding a control character.
  ScopedEnv broken("TEV_TEST_LINE_BREAK", "a\r\nX-Forged: 1");
  ::unsetenv("TEV_TEST_UNSET");
  // Faults of meaning, such as an unknown scheme or an unset variable, mark the entry and leave
  // the load successful. The entry then keeps its headers unexpanded. Only ${NAME} with a valid
  // name is a reference: $TEV_TEST_TOKEN, ${not a name}, ${} and an unclosed ${TEV_TEST_TOKEN pass
  // through unchanged.
  const GoodCase cases[] = {
      {"url and headers", R"({"mcpServers":{"r":{"url":"https://mcp.example.com/mcp",)"
                          R"("headers":{"Authorization":"Bearer ${TEV_TEST_TOKEN}","X-Plain":"v"}}}})",
       "r: command= args=[] env=[] url=https://mcp.example.com/mcp type= headers=[Authorization=Bearer tok-123 X-Plain=v]\n"},
      {"both transports by name", R"({"mcpServers":{"h":{"url":"http://h/mcp","type":"http"},)"
                                  R"("s":{"url":"HTTP://h/sse","type":"sse"}}})",
       "h: command= args=[] env=[] url=http://h/mcp type=http headers=[]\n"
       "s: command= args=[] env=[] url=HTTP://h/sse type=sse headers=[]\n"},
      {"member names in other letter cases", R"({"mcpServers":{"r":{"URL":"http://h/","Type":"sse","HEADERS":{"K":"v"}}}})",
       "r: command= args=[] env=[] url=http://h/ type=sse headers=[K=v]\n"},
      {"references repeated, empty, and not references",
       R"({"mcpServers":{"r":{"url":"http://h/","headers":{"K":"${TEV_TEST_TOKEN}/${TEV_TEST_TOKEN}|${TEV_TEST_EMPTY}|$TEV_TEST_TOKEN|${not a name}|${}|${TEV_TEST_TOKEN"}}}})",
       "r: command= args=[] env=[] url=http://h/ type= headers=[K=tok-123/tok-123||$TEV_TEST_TOKEN|${not a name}|${}|${TEV_TEST_TOKEN]\n"},
      {"command and url", R"({"mcpServers":{"r":{"command":"npx","url":"http://h/"}}})",
       "r: command=npx args=[] env=[] url=http://h/ type= headers=[] invalid=both \"command\" and \"url\" given: "
       "an entry is either a command or a remote server\n"},
      {"a scheme other than http", R"({"mcpServers":{"r":{"url":"ws://h/mcp"}}})",
       "r: command= args=[] env=[] url=ws://h/mcp type= headers=[] invalid=unsupported \"url\" scheme \"ws\" "
       "(want http or https)\n"},
      {"not a URL", R"({"mcpServers":{"r":{"url":"mcp.example.com"}}})",
       "r: command= args=[] env=[] url=mcp.example.com type= headers=[] invalid=\"url\" is not a valid URL\n"},
      {"another type", R"({"mcpServers":{"r":{"url":"http://h/","type":"streamable-http"}}})",
       "r: command= args=[] env=[] url=http://h/ type=streamable-http headers=[] invalid=unsupported \"type\" "
       "\"streamable-http\" (want \"http\" or \"sse\")\n"},
      {"a variable that is not set", R"({"mcpServers":{"r":{"url":"http://h/","headers":{"Authorization":"Bearer ${TEV_TEST_UNSET}"}}}})",
       "r: command= args=[] env=[] url=http://h/ type= headers=[Authorization=Bearer ${TEV_TEST_UNSET}] "
       "invalid=header \"Authorization\": environment variable TEV_TEST_UNSET is not set\n"},
      {"a line break from a variable", R"({"mcpServers":{"r":{"url":"http://h/","headers":{"X":"${TEV_TEST_LINE_BREAK}"}}}})",
       "r: command= args=[] env=[] url=http://h/ type= headers=[X=${TEV_TEST_LINE_BREAK}] "
       "invalid=header \"X\": value holds a control character\n"},
      {"a type beside a command stays a stdio entry", R"({"mcpServers":{"r":{"command":"run","type":"stdio"}}})",
       "r: command=run args=[] env=[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadMCPConfig(write("config.json", c.text));
    // Must hold for the invalid rows too: one unusable entry does not take the rest of the file
    // with it.
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(describe(*config), c.want);
  }
}

// A server's "timeout" replaces TEV_MCP_TIMEOUT for it; a value out of range
// leaves that entry out, not the file.
TEST_F(ConfigFileTest, TimeoutIsPositiveSecondsUpToADay) {
  using std::chrono::milliseconds;
  // value is pasted into the JSON without quotes, so it can be a number or null. want is empty
  // both for null, which leaves the entry usable, and for a value out of range, which also fills
  // invalid.
  struct Case {
    const char* name;
    std::string value;
    // Held in nanoseconds, so seconds and milliseconds convert without loss: 1.5 in the file must
    // equal 1500 ms. A value like 1e300 fits no such integer count, so the range has to be checked
    // before converting.
    std::optional<std::chrono::nanoseconds> want;
    std::string invalid;  // empty: usable
  } cases[] = {
      {"whole seconds", "45", std::chrono::seconds(45), ""},
      {"a fraction", "1.5", milliseconds(1500), ""},
      {"null is none", "null", std::nullopt, ""},
      {"at the bound", "86400", std::chrono::seconds(86400), ""},
      {"past the bound", "86400.5", std::nullopt, "\"timeout\" must be more than 0 and at most 86400 seconds, not 86400.5"},
      {"zero", "0", std::nullopt, "\"timeout\" must be more than 0 and at most 86400 seconds, not 0"},
      {"negative", "-3", std::nullopt, "\"timeout\" must be more than 0 and at most 86400 seconds, not -3"},
      {"far too large", "1e300", std::nullopt, "\"timeout\" must be more than 0 and at most 86400 seconds, not 1e+300"},
  };
  for (const auto& c : cases) {
    // Each value is tried on a command entry and on a remote one, as the same limits apply to
    // both.
    for (const char* entry : {R"("command":"x")", R"("url":"http://h/")"}) {
      SCOPED_TRACE(std::string(c.name) + " " + entry);
      // The first row builds {"mcpServers":{"a":{"command":"x","timeout":45}}}; the three closing
      // braces end the entry, the servers member and the file.
      auto config = LoadMCPConfig(
          write("config.json", std::string(R"({"mcpServers":{"a":{)") + entry + R"(,"timeout":)" + c.value + "}}}"));
      ASSERT_TRUE(config.ok()) << config.error().message();
      ASSERT_EQ(config->MCPServers.size(), 1u);
      const MCPServerConfig& server = config->MCPServers[0].second;
      EXPECT_EQ(server.Timeout, c.want);
      // A usable entry has no Invalid, which is mapped to an empty string here so that one
      // comparison serves both outcomes.
      EXPECT_EQ(server.Invalid ? server.Invalid->message() : "", c.invalid);
    }
  }
}

TEST_F(ConfigFileTest, ChildEnvTakesVariablesAsHeadersDo) {
  ScopedEnv token("TEV_TEST_TOKEN", "tok-123");
  ::unsetenv("TEV_TEST_UNSET");
  // Expansion is all or nothing for an entry: when B names an unset variable, A stays
  // ${TEV_TEST_TOKEN} although that variable is set. A remote entry's env is not expanded, so an
  // unset variable there does not make it invalid. A null inheritEnv counts as false.
  const GoodCase cases[] = {
      {"references replaced, others kept as written",
       R"({"mcpServers":{"c":{"command":"run","env":{"T":"${TEV_TEST_TOKEN}","P":"x ${not a name} $TEV_TEST_TOKEN ${}"}}}})",
       "c: command=run args=[] env=[P=x ${not a name} $TEV_TEST_TOKEN ${} T=tok-123]\n"},
      {"a variable that is not set leaves the entry out, its env as written",
       R"({"mcpServers":{"c":{"command":"run","env":{"A":"${TEV_TEST_TOKEN}","B":"Bearer ${TEV_TEST_UNSET}"}}}})",
       "c: command=run args=[] env=[A=${TEV_TEST_TOKEN} B=Bearer ${TEV_TEST_UNSET}] "
       "invalid=env \"B\": environment variable TEV_TEST_UNSET is not set\n"},
      {"a remote entry's env is not used, so not expanded",
       R"({"mcpServers":{"r":{"url":"http://h/","env":{"A":"${TEV_TEST_UNSET}"}}}})",
       "r: command= args=[] env=[A=${TEV_TEST_UNSET}] url=http://h/ type= headers=[]\n"},
      {"inheritEnv", R"({"mcpServers":{"c":{"command":"run","inheritEnv":true},"d":{"command":"run","INHERITENV":true}}})",
       "c: command=run args=[] env=[] inheritEnv\nd: command=run args=[] env=[] inheritEnv\n"},
      {"inheritEnv false or null", R"({"mcpServers":{"c":{"command":"run","inheritEnv":false},"d":{"command":"run","inheritEnv":null}}})",
       "c: command=run args=[] env=[]\nd: command=run args=[] env=[]\n"},
      {"the last inheritEnv counts", R"({"mcpServers":{"c":{"command":"run","inheritEnv":true,"inheritEnv":false}}})",
       "c: command=run args=[] env=[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadMCPConfig(write("config.json", c.text));
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_EQ(describe(*config), c.want);
  }
}

// Every entry knows the variables any header of the file takes, so that a child
// inheriting the whole environment goes without them.
TEST_F(ConfigFileTest, HeaderVariablesAreKnownToEveryEntry) {
  // The only variable set here. TEV_TEST_UNSET and TEV_TEST_B are still expected in the list,
  // which is gathered from names in the headers and not from values found.
  ScopedEnv docs("TEV_TEST_DOCS", "d");
  ::unsetenv("TEV_TEST_UNSET");
  auto config = LoadMCPConfig(write("config.json", R"({"mcpServers":{
    "local":{"command":"run","env":{"OWN":"${TEV_TEST_DOCS}"}},
    "docs":{"url":"http://h/","headers":{"Authorization":"Bearer ${TEV_TEST_DOCS}","X-Also":"${TEV_TEST_DOCS}"}},
    "broken":{"url":"http://h/","headers":{"A":"${TEV_TEST_UNSET}","B":"${TEV_TEST_B}${not a name}"}},
    "gone":{"url":"http://h/","headers":{"A":"${TEV_TEST_REPLACED}"}},
    "gone":{"command":"run"}}})"));
  ASSERT_TRUE(config.ok()) << config.error().message();
  // Sorted and without repeats, though TEV_TEST_DOCS stands in two headers. TEV_TEST_REPLACED is
  // missing because its entry "gone" was replaced by the later command entry, so the names must be
  // collected after duplicates are settled. An invalid entry such as "broken" still contributes.
  const std::vector<std::string> want = {"TEV_TEST_B", "TEV_TEST_DOCS", "TEV_TEST_UNSET"};
  // Five entries are written, but the two named "gone" become one.
  ASSERT_EQ(config->MCPServers.size(), 4u);
  for (const auto& [name, server] : config->MCPServers) EXPECT_EQ(server.SecretVariables, want) << name;
}

TEST(VariablesInTest, NamesEachReferenceInOrder) {
  // Unlike SecretVariables, the result keeps file order and repeats, hence B_2, A, B_2. The last
  // row holds forms that are not references: no braces, an empty name, a leading digit, spaces,
  // and a missing closing brace.
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"plain", {}},
      {"${A}", {"A"}},
      {"x${B_2}y${A}${B_2}", {"B_2", "A", "B_2"}},
      {"$A ${} ${1A} ${not a name} ${A", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(VariablesIn(c.value), c.want) << c.value;
}

// A header value and a child's env value share one bound, after expansion.
TEST_F(ConfigFileTest, ValueIsBoundedAfterExpansion) {
  // Two references to this add up to exactly the bound, 32768 + 32768 = 65536 bytes, while the
  // text in the file stays short. A check on the unexpanded value would let all the cases through.
  ScopedEnv half("TEV_TEST_HALF", std::string(kMaxHeaderValueBytes / 2, 'h').c_str());
  // member has two uses: it picks the map to look into, and it is the first word of the expected
  // message, so it must match the loader's wording.
  struct Where {
    const char* member;
    std::string before, after;  // the file around the value
  } places[] = {
      {"header", R"({"mcpServers":{"r":{"url":"http://h/","headers":{"X":")", R"("}}}})"},
      {"env", R"({"mcpServers":{"r":{"command":"run","env":{"X":")", R"("}}}})"},
  };
  struct Case {
    // The three values expand to 65536, 65537 and 1000 + 3 * 32768 = 99304 bytes, so the bound
    // itself is still allowed.
    const char* name;
    std::string value;
    bool usable;
  } cases[] = {
      {"at the bound", "${TEV_TEST_HALF}${TEV_TEST_HALF}", true},
      {"one byte past it", "${TEV_TEST_HALF}${TEV_TEST_HALF}x", false},
      {"far past it", std::string(1000, 'a') + "${TEV_TEST_HALF}${TEV_TEST_HALF}${TEV_TEST_HALF}", false},
  };
  for (const auto& w : places) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.member) + ": " + c.name);
      auto config = LoadMCPConfig(write("config.json", w.before + c.value + w.after));
      ASSERT_TRUE(config.ok()) << config.error().message();
      const MCPServerConfig& server = config->MCPServers.at(0).second;
      if (c.usable) {
        // The message is read only if the check fails, which is when Invalid has a value.
        EXPECT_FALSE(server.Invalid.has_value()) << server.Invalid->message();
        const auto& values = std::string(w.member) == "env" ? server.Env : server.Headers;
        // Shows that the value was really expanded and not cut or left as written.
        EXPECT_EQ(values.at("X").size(), kMaxHeaderValueBytes);
      } else {
        ASSERT_TRUE(server.Invalid.has_value());
        EXPECT_EQ(server.Invalid->message(), std::string(w.member) + " \"X\": value exceeds 65536 bytes");
      }
    }
  }
}

// An unusable entry says which header, never what the header held.
TEST_F(ConfigFileTest, InvalidRemoteEntryQuotesNoHeaderValue) {
  // The line break makes entry "b" invalid after its variable was read, while "a" fails on an
  // unset variable beside a literal. Both held texts contain "s3cret", so one search covers the
  // two ways a value could reach the message.
  ScopedEnv secret("TEV_TEST_SECRET", "s3cret\nvalue");
  ::unsetenv("TEV_TEST_UNSET");
  auto config = LoadMCPConfig(write("config.json", R"({"mcpServers":{
    "a":{"url":"http://h/","headers":{"Authorization":"Bearer s3cret-literal ${TEV_TEST_UNSET}"}},
    "b":{"url":"http://h/","headers":{"Authorization":"Bearer ${TEV_TEST_SECRET}"}}}})"));
  ASSERT_TRUE(config.ok()) << config.error().message();
  ASSERT_EQ(config->MCPServers.size(), 2u);
  for (const auto& [name, server] : config->MCPServers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server.Invalid.has_value());
    // The header's name has to be there, since it is what lets a user find the faulty line.
    EXPECT_NE(server.Invalid->message().find("\"Authorization\""), std::string::npos);
    EXPECT_EQ(server.Invalid->message().find("s3cret"), std::string::npos) << server.Invalid->message();
  }
}

// Ignored members may nest arbitrarily deep; keeping them as a tree would exhaust the stack.
TEST_F(ConfigFileTest, IgnoredMemberAtTheDepthLimitLoads) {
  // The top-level object takes one level itself, so this many lists reach the limit exactly. One
  // more list is the case that RejectsWhatIsNotTheFormat expects to fail.
  const size_t depth = kMaxJSONDepth - 1;  // inside the top-level object
  std::string text = R"({"other":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"mcpServers":{"a":{"command":"c"}}})";
  auto config = LoadMCPConfig(write("deep.json", text));
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(describe(*config), "a: command=c args=[] env=[]\n");
}

TEST_F(ConfigFileTest, AbsentFileIsAnEmptyConfiguration) {
  // The target is never created, so opening the link fails as for a missing file, although the
  // link itself exists.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  // An empty path yields an empty configuration with no warning. The other three name a file that
  // cannot be found and do warn, but none of them is an error.
  const std::string paths[] = {"", dir_ + "/missing.json", dir_ + "/no/such/dir/config.json", dir_ + "/dangling"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto config = LoadMCPConfig(path);
    ASSERT_TRUE(config.ok()) << config.error().message();
    EXPECT_TRUE(config->MCPServers.empty());
    if (path.empty()) {
      EXPECT_TRUE(config->Warnings.empty());
    } else {
      EXPECT_EQ(config->Warnings, std::vector<std::string>{"MCP config file " + path +
                                                           " does not exist, so no external MCP servers will start"});
    }
  }
}

TEST_F(ConfigFileTest, RelativePathIsTakenFromTheWorkingDirectory) {
  write("rel.json", R"({"mcpServers":{"here":{}}})");
  // The working directory belongs to the whole process, so it is saved here and put back straight
  // after the load, before the result is checked. A failed check would otherwise leave later tests
  // in a directory that TearDown has removed.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto config = LoadMCPConfig("rel.json");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(describe(*config), "here: command= args=[] env=[]\n");
}

TEST_F(ConfigFileTest, FileOfOneMiBIsRead) {
  const std::string text = R"({"mcpServers":{"here":{}}})";
  // Trailing spaces are valid JSON white space, so the file can be padded to exactly 1048576
  // bytes: 26 of text and 1048550 spaces. The limit is inclusive; the next test goes one byte over
  // it.
  auto config = LoadMCPConfig(write("full.json", text + std::string((1 << 20) - text.size(), ' ')));
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(describe(*config), "here: command= args=[] env=[]\n");
}

TEST_F(ConfigFileTest, UnreadablePathIsAReadError) {
  std::string file = write("file.json", "{}");
  // A link to itself cannot be resolved, so open fails with ELOOP, whatever the user's rights.
  ASSERT_EQ(::symlink((dir_ + "/loop").c_str(), (dir_ + "/loop").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did this
  // would hang the test and not just fail it.
  testing::TestFIFO fifo(dir_ + "/fifo.json");
  // One byte over the limit and nothing but spaces. Parsing it would give "unexpected end of
  // input", so the read error shows that the size is checked before the text is parsed.
  std::string big = write("big.json", std::string((1 << 20) + 1, ' '));
  // The messages have two forms: "open", path and system error when the open fails, and path with
  // a reason when the file is refused for its type or size. A path that runs through a regular
  // file is an error here, unlike a missing directory, which AbsentFileIsAnEmptyConfiguration
  // accepts.
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"a directory", dir_, "failed to read MCP config file: " + dir_ + ": not a regular file"},
      {"a FIFO", fifo.Path(), "failed to read MCP config file: " + fifo.Path() + ": not a regular file"},
      {"a device", "/dev/zero", "failed to read MCP config file: /dev/zero: not a regular file"},
      {"over 1 MiB", big, "failed to read MCP config file: " + big + ": larger than the limit of 1 MiB"},
      {"a file as a directory", file + "/x",
       "failed to read MCP config file: open " + file + "/x: Not a directory"},
      {"a symbolic link loop", dir_ + "/loop",
       "failed to read MCP config file: open " + dir_ + "/loop: Too many levels of symbolic links"},
      {"a name too long", dir_ + "/" + std::string(300, 'n'),
       "failed to read MCP config file: open " + dir_ + "/" + std::string(300, 'n') + ": File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadMCPConfig(c.path);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), c.want);
  }
}

// Root reads every file, so as root the load runs in a child that gave up root.
std::string loadAsUnprivileged(const std::string& path) {
  // Without root, file permissions already apply to this process, so no child is needed.
  if (::geteuid() != 0) {
    auto config = LoadMCPConfig(path);
    return config.ok() ? "loaded" : config.error().message();
  }
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Giving up root cannot be undone in the same process, so it happens in a child, and the test
  // process keeps its rights for the cleanup.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Stays as the answer if either call below fails. It matches no expected text, so the test
    // then fails with the cause in view.
    std::string msg = "could not drop root";
    // The group has to change first: once the user id is no longer root, the process may not
    // change its group any more.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto config = LoadMCPConfig(path);
      msg = config.ok() ? "loaded" : config.error().message();
    }
    // The outcome travels back through the pipe as plain text. The child then leaves by _exit, so
    // it never returns into the test, where it would run TearDown and delete the directory the
    // parent is still using.
    ssize_t n = ::write(fds[1], msg.data(), msg.size());
    ::_exit(n == static_cast<ssize_t>(msg.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent closed its own write end just above; while that stayed open, read would never
  // report the end. Reading until then and only afterwards waiting also means that a long message
  // cannot leave the child stuck on a full pipe.
  std::string msg;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // waitpid collects the child so that no zombie is left; the result comes from the message alone.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return msg;
}

TEST_F(ConfigFileTest, PermissionDeniedIsAReadError) {
  // mkdtemp makes the directory for its owner only. Without this, the unprivileged child could not
  // enter it, and both files would be refused because of the directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  std::string file = write("secret.json", "{}");
  // No permission bits at all, so even the owner is denied unless it is root.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // The counterpart that must load: it shows that the refusal comes from the mode of the file and
  // not from its directory or from the change of user.
  std::string readable = write("open.json", "{}");
  // Set outright, since the umask may have withheld read permission when the file was created.
  ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
  EXPECT_EQ(loadAsUnprivileged(file), "failed to read MCP config file: open " + file + ": Permission denied");
  EXPECT_EQ(loadAsUnprivileged(readable), "loaded");
}

// "restart" is on unless an entry turns it off; it must be a bool.
TEST(ServerConfigRestartTest, RestartIsOnUnlessTurnedOff) {
  // null counts as absent and leaves the default of true, and a remote entry can turn restarting
  // off just as a command entry can.
  const struct {
    const char* entry;
    bool want;
  } cases[] = {
      {R"({"command":"x"})", true},
      {R"({"command":"x","restart":true})", true},
      {R"({"command":"x","restart":false})", false},
      {R"({"url":"http://h/mcp","restart":false})", false},
      {R"({"command":"x","restart":null})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The first row becomes {"mcpServers":{"s":{"command":"x"}}}.
    auto parsed = ParseMCPConfig(std::string(R"({"mcpServers":{"s":)") + c.entry + "}}");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    ASSERT_EQ(parsed->MCPServers.size(), 1u);
    EXPECT_EQ(parsed->MCPServers[0].second.Restart, c.want);
  }
  // The string "no" is not read as false: a wrong kind fails the whole parse, as it does for
  // inheritEnv.
  auto wrong = ParseMCPConfig(R"({"mcpServers":{"s":{"command":"x","restart":"no"}}})");
  ASSERT_FALSE(wrong.ok());
  // Two fragments are checked apart, which leaves the path between them open.
  EXPECT_NE(wrong.error().message().find("cannot unmarshal string into "), std::string::npos) << wrong.error().message();
  EXPECT_NE(wrong.error().message().find("(want bool)"), std::string::npos) << wrong.error().message();
}

}  // namespace
}  // namespace tev
