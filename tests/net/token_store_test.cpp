#include "net/token_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_util.h"

namespace tev {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

using testing::ScopedEnv;

StoredAuthorization fullAuthorization(const std::string& issuer, const std::string& access) {
  StoredAuthorization a;
  a.info.resource = ProtectedResourceMetadata{"https://mcp.example/mcp", {issuer, "https://other.example"},
                                              {"read", "write"}};
  AuthServerMetadata& s = a.info.server;
  s.issuer = issuer;
  s.authorizationEndpoint = issuer + "/authorize";
  s.tokenEndpoint = issuer + "/token";
  s.registrationEndpoint = issuer + "/register";
  s.scopesSupported = {"read", "write", "admin"};
  s.tokenEndpointAuthMethods = {"client_secret_post", "none"};
  s.codeChallengeMethods = {"S256"};
  s.clientIDMetadataDocumentSupported = true;
  s.defaultEndpoints = true;
  a.info.resourceParameter = "https://mcp.example/mcp";
  a.info.scope = "read write";
  a.client = {"client-7", "secret-\"quoted\"\n", "client_secret_post", "-----BEGIN PRIVATE KEY-----\nabc\n"};
  a.tokens.accessToken = access;
  a.tokens.refreshToken = "refresh-" + access;
  a.tokens.scope = "read";
  a.tokens.expiresAt = system_clock::time_point(seconds(1893456000));
  a.neededScope = "read write admin";
  return a;
}

void expectSame(const StoredAuthorization& want, const StoredAuthorization& got) {
  ASSERT_EQ(want.info.resource.has_value(), got.info.resource.has_value());
  if (want.info.resource) {
    EXPECT_EQ(want.info.resource->resource, got.info.resource->resource);
    EXPECT_EQ(want.info.resource->authorizationServers, got.info.resource->authorizationServers);
    EXPECT_EQ(want.info.resource->scopesSupported, got.info.resource->scopesSupported);
  }
  const AuthServerMetadata& w = want.info.server;
  const AuthServerMetadata& g = got.info.server;
  EXPECT_EQ(w.issuer, g.issuer);
  EXPECT_EQ(w.authorizationEndpoint, g.authorizationEndpoint);
  EXPECT_EQ(w.tokenEndpoint, g.tokenEndpoint);
  EXPECT_EQ(w.registrationEndpoint, g.registrationEndpoint);
  EXPECT_EQ(w.scopesSupported, g.scopesSupported);
  EXPECT_EQ(w.tokenEndpointAuthMethods, g.tokenEndpointAuthMethods);
  EXPECT_EQ(w.codeChallengeMethods, g.codeChallengeMethods);
  EXPECT_EQ(w.clientIDMetadataDocumentSupported, g.clientIDMetadataDocumentSupported);
  EXPECT_EQ(w.defaultEndpoints, g.defaultEndpoints);
  EXPECT_EQ(want.info.resourceParameter, got.info.resourceParameter);
  EXPECT_EQ(want.info.scope, got.info.scope);
  EXPECT_EQ(want.client.clientID, got.client.clientID);
  EXPECT_EQ(want.client.clientSecret, got.client.clientSecret);
  EXPECT_EQ(want.client.authMethod, got.client.authMethod);
  EXPECT_EQ(want.client.privateKeyPEM, got.client.privateKeyPEM);
  EXPECT_EQ(want.tokens.accessToken, got.tokens.accessToken);
  EXPECT_EQ(want.tokens.refreshToken, got.tokens.refreshToken);
  EXPECT_EQ(want.tokens.scope, got.tokens.scope);
  EXPECT_EQ(want.tokens.expiresAt, got.tokens.expiresAt);
  EXPECT_EQ(want.neededScope, got.neededScope);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tev-token-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string stateDir() const { return dir_ + "/state"; }
  std::vector<std::string> oauthFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(stateDir() + "/oauth", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::string dir_;
};

TEST_F(TokenStoreTest, KeepsEveryFieldPerIssuerAndRemembersTheLastSaved) {
  TokenStore store(stateDir());
  StoredAuthorization first = fullAuthorization("https://auth-a.example", "access-a");
  StoredAuthorization second = fullAuthorization("https://auth-b.example", "access-b");
  second.info.resource.reset();
  second.tokens.expiresAt.reset();
  second.info.server.defaultEndpoints = false;
  ASSERT_TRUE(store.Save("files", first));
  ASSERT_TRUE(store.Save("files", second));

  auto a = store.Load("files", "https://auth-a.example");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->has_value());
  expectSame(first, **a);
  auto last = store.Load("files");
  ASSERT_TRUE(last && last->has_value());
  expectSame(second, **last);

  // Saving an issuer again replaces its entry and makes it the last.
  StoredAuthorization renewed = fullAuthorization("https://auth-a.example", "access-a2");
  ASSERT_TRUE(store.Save("files", renewed));
  last = store.Load("files");
  ASSERT_TRUE(last && last->has_value());
  expectSame(renewed, **last);
  auto b = TokenStore(stateDir()).Load("files", "https://auth-b.example");
  ASSERT_TRUE(b && b->has_value());
  expectSame(second, **b);
  EXPECT_EQ(oauthFiles(), std::vector<std::string>{"files.json"});
}

TEST_F(TokenStoreTest, LoadsNothingWhereNothingWasSaved) {
  TokenStore store(stateDir());
  auto none = store.Load("never");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store.Save("files", fullAuthorization("https://auth-a.example", "access-a")));
  auto otherIssuer = store.Load("files", "https://elsewhere.example");
  ASSERT_TRUE(otherIssuer);
  EXPECT_FALSE(otherIssuer->has_value());
  auto otherServer = store.Load("files2");
  ASSERT_TRUE(otherServer);
  EXPECT_FALSE(otherServer->has_value());
}

TEST_F(TokenStoreTest, FileIsTheUsersAloneAndSoIsTheDirectory) {
  ::umask(0);  // the modes must not depend on the caller's umask
  TokenStore store(stateDir());
  ASSERT_TRUE(store.Save("files", fullAuthorization("https://auth-a.example", "access-a")));
  ::umask(022);
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {stateDir(), 0700},
      {stateDir() + "/oauth", 0700},
      {stateDir() + "/oauth/files.json", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(TokenStoreTest, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  TokenStore store(stateDir());
  ASSERT_TRUE(store.Save("files", fullAuthorization("https://auth-a.example", "access-a")));
  const std::string path = stateDir() + "/oauth/files.json";
  const std::string before = readAll(path);

  // A file size limit makes the write fail even for root.
  StoredAuthorization big = fullAuthorization("https://auth-a.example", std::string(64 * 1024, 'x'));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = store.Save("files", big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(stateDir() + "/oauth/.tmp-"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(st.error().message().find(std::string(64, 'x')), std::string::npos);
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(oauthFiles(), std::vector<std::string>{"files.json"});
  auto kept = store.Load("files");
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->tokens.accessToken, "access-a");
}

TEST_F(TokenStoreTest, HostileNamesStayInsideTheDirectory) {
  TokenStore store(stateDir());
  struct Case {
    std::string server;
    std::string file;
  } cases[] = {
      {"plain_Name-1", "plain_Name-1.json"},
      {"..", "%2E%2E.json"},
      {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.json"},
      {"a/b", "a%2Fb.json"},
      {".hidden", "%2Ehidden.json"},
      {std::string("nul\0byte", 8), "nul%00byte.json"},
      {"caf\xC3\xA9 space", "caf%C3%A9%20space.json"},
      {"100%", "100%25.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = store.PathOf(c.server);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, stateDir() + "/oauth/" + c.file);
    ASSERT_TRUE(store.Save(c.server, fullAuthorization("https://auth.example", "access-" + c.file)));
    auto loaded = store.Load(c.server);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->tokens.accessToken, "access-" + c.file);
  }
  EXPECT_EQ(oauthFiles().size(), std::size(cases));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/etc"));
}

TEST_F(TokenStoreTest, RefusesNamesWithoutAFileName) {
  TokenStore store(stateDir());
  // "name.json" has 255 bytes at the bound: 250 plain bytes, or fewer that encode.
  struct Case {
    std::string server;
    bool ok;
  } cases[] = {
      {std::string(250, 'a'), true},
      {std::string(251, 'a'), false},
      {std::string(83, '.') + "a", true},
      {std::string(84, '.'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.size());
    auto path = store.PathOf(c.server);
    EXPECT_EQ(path.ok(), c.ok);
    Status st = store.Save(c.server, fullAuthorization("https://auth.example", "access"));
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      auto loaded = store.Load(c.server);
      EXPECT_FALSE(loaded);
    }
  }
  auto tooLong = store.PathOf(std::string(251, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message().find("limit of 255"), std::string::npos) << tooLong.error().message();
}

TEST_F(TokenStoreTest, CorruptFileIsAnErrorNamingTheFileNotItsContents) {
  TokenStore store(stateDir());
  ASSERT_TRUE(store.Save("files", fullAuthorization("https://auth-a.example", "access-a")));
  const std::string path = stateDir() + "/oauth/files.json";
  const std::string cases[] = {
      R"({"authorizations": [{"tokens": {"accessToken": "secret-token-1234"}})",
      R"({"authorizations": "secret-token-1234"})",
      R"(["secret-token-1234"])",
      "secret-token-1234",
  };
  for (const std::string& contents : cases) {
    SCOPED_TRACE(contents);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    auto loaded = store.Load("files");
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find(path), std::string::npos) << loaded.error().message();
    EXPECT_EQ(loaded.error().message().find("secret-token"), std::string::npos) << loaded.error().message();
  }
  // Saving again is how a person repairs it.
  ASSERT_TRUE(store.Save("files", fullAuthorization("https://auth-a.example", "access-new")));
  auto repaired = store.Load("files");
  ASSERT_TRUE(repaired && repaired->has_value());
  EXPECT_EQ((*repaired)->tokens.accessToken, "access-new");
}

TEST_F(TokenStoreTest, OversizedFileIsRefused) {
  TokenStore store(stateDir());
  ASSERT_TRUE(store.Save("files", fullAuthorization("https://auth-a.example", "access-a")));
  const std::string path = stateDir() + "/oauth/files.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(kMaxTokenFileBytes + 1, ' ');
  auto loaded = store.Load("files");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find(path), std::string::npos) << loaded.error().message();
  Status st = store.Save("files", fullAuthorization("https://auth-a.example", std::string(kMaxTokenFileBytes, 'x')));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("limit of " + std::to_string(kMaxTokenFileBytes)), std::string::npos)
      << st.error().message();
}

TEST(StateDirectoryTest, FollowsTheUnitThenTheBaseDirectoryThenHome) {
  struct Case {
    const char* state;
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/var/lib/tev-agent:/var/lib/other", "/x/state", "/home/u", "/var/lib/tev-agent:"},
      {"/var/lib/tev-agent", "/x/state", "/home/u", "/var/lib/tev-agent"},
      {"", "/x/state", "/home/u", "/x/state/tev-agent"},
      {":/var/lib/second", "/x/state", "/home/u", "/x/state/tev-agent"},
      {nullptr, "/x/state", "/home/u", "/x/state/tev-agent"},
      {nullptr, "relative/state", "/home/u", "/home/u/.local/state/tev-agent"},
      {nullptr, "", "/home/u", "/home/u/.local/state/tev-agent"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/tev-agent"},
      {nullptr, nullptr, nullptr, nullptr},
      {nullptr, nullptr, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state ? c.state : "-") + " " + (c.xdg ? c.xdg : "-") + " " + (c.home ? c.home : "-"));
    ScopedEnv state("STATE_DIRECTORY", c.state);
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = StateDirectory();
    if (c.want == nullptr) {
      EXPECT_FALSE(dir);
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().message();
    std::string want = c.want;
    if (!want.empty() && want.back() == ':') want.pop_back();  // the first entry alone
    EXPECT_EQ(*dir, want);
  }
}

}  // namespace
}  // namespace tev
