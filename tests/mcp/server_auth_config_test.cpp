#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "mcp/server_config.h"
#include "test_util.h"

namespace tev {
namespace {

using testing::ScopedEnv;

constexpr const char* kPEM =
    "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";

class ServerAuthConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "auth_config_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The one entry of a file whose "a" server is entry.
  MCPServerConfig parse(const std::string& entry) {
    auto config = ParseMCPConfig(R"({"mcpServers":{"a":)" + entry + "}}");
    EXPECT_TRUE(config.ok()) << config.error().message();
    if (!config.ok() || config->MCPServers.size() != 1) return {};
    return config->MCPServers[0].second;
  }

  std::string dir_;
};

// type/clientId/secret/scope/method/keyFile, a key read or not, or why unusable.
std::string describe(const MCPServerConfig& s) {
  if (s.Invalid) return "invalid: " + s.Invalid->message();
  if (!s.Auth) return "no auth";
  const ServerAuthConfig& a = *s.Auth;
  return a.Type + " id=" + a.ClientID + " secret=" + a.ClientSecret + " scope=" + a.Scope +
         " method=" + a.TokenEndpointAuthMethod + (a.PrivateKeyPEM.empty() ? "" : " key");
}

TEST_F(ServerAuthConfigTest, AuthMemberOfARemoteEntry) {
  ScopedEnv secret("TEV_TEST_AUTH_SECRET", "s3cret-value");
  ::unsetenv("TEV_TEST_AUTH_UNSET");
  const std::string key = write("key.pem", kPEM);
  const std::string notPEM = write("plain.txt", "just some text\n");
  const std::string big = write("big.pem", std::string(kMaxPrivateKeyFileBytes + 1, 'k'));
  const std::string atBound = write("bound.pem", std::string(kPEM) + std::string(kMaxPrivateKeyFileBytes - std::string(kPEM).size(), '\n'));
  const std::string url = R"("url":"http://h/mcp",)";
  const struct {
    const char* name;
    std::string entry;
    std::string want;
  } cases[] = {
      {"client credentials with a secret from the environment",
       "{" + url + R"("auth":{"type":"client_credentials","clientId":"agent","clientSecret":"${TEV_TEST_AUTH_SECRET}","scope":"read write","tokenEndpointAuthMethod":"client_secret_post"}})",
       "client_credentials id=agent secret=s3cret-value scope=read write method=client_secret_post"},
      {"the method left to the server's metadata",
       "{" + url + R"("auth":{"type":"client_credentials","clientId":"agent","clientSecret":"x-y-z"}})",
       "client_credentials id=agent secret=x-y-z scope= method="},
      {"a key file means a signed assertion",
       "{" + url + R"("auth":{"type":"client_credentials","clientId":"agent","privateKeyFile":")" + key + R"("}})",
       "client_credentials id=agent secret= scope= method=private_key_jwt key"},
      {"a key file at the bound",
       "{" + url + R"("auth":{"type":"client_credentials","clientId":"agent","tokenEndpointAuthMethod":"private_key_jwt","privateKeyFile":")" + atBound + R"("}})",
       "client_credentials id=agent secret= scope= method=private_key_jwt key"},
      {"oauth with nothing else", "{" + url + R"("auth":{"type":"oauth"}})", "oauth id= secret= scope= method="},
      {"oauth with a client", "{" + url + R"("auth":{"type":"oauth","clientId":"c","clientSecret":"cs-1","scope":"mcp"}})",
       "oauth id=c secret=cs-1 scope=mcp method="},
      {"null is no auth", "{" + url + R"("auth":null})", "no auth"},
      {"on a command", R"({"command":"run","auth":{"type":"oauth"}})",
       "invalid: \"auth\" is only for a remote server (an entry with \"url\")"},
      {"not an object", "{" + url + R"("auth":"oauth"})",
       "invalid: cannot unmarshal string into mcpServers[\"a\"].auth (want object)"},
      {"a member of the wrong kind", "{" + url + R"("auth":{"type":"oauth","clientId":7}})",
       "invalid: cannot unmarshal number into mcpServers[\"a\"].auth.clientId (want string)"},
      {"no type", "{" + url + R"("auth":{"clientId":"c"}})",
       "invalid: \"auth\": \"type\" missing (want \"client_credentials\" or \"oauth\")"},
      {"unknown type", "{" + url + R"("auth":{"type":"password"}})",
       "invalid: \"auth\": unsupported \"type\" (want \"client_credentials\" or \"oauth\")"},
      {"unknown method", "{" + url + R"("auth":{"type":"client_credentials","clientId":"a","clientSecret":"b","tokenEndpointAuthMethod":"tls"}})",
       "invalid: \"auth\": unsupported \"tokenEndpointAuthMethod\" (want \"client_secret_basic\", \"client_secret_post\" or \"private_key_jwt\")"},
      {"client credentials without a client id", "{" + url + R"("auth":{"type":"client_credentials","clientSecret":"b"}})",
       "invalid: \"auth\": \"clientSecret\" without \"clientId\""},
      {"client credentials without any proof", "{" + url + R"("auth":{"type":"client_credentials","clientId":"a"}})",
       "invalid: \"auth\": \"clientSecret\" missing (or \"privateKeyFile\" for a signed assertion)"},
      {"a signed assertion without a key", "{" + url + R"("auth":{"type":"client_credentials","clientId":"a","tokenEndpointAuthMethod":"private_key_jwt"}})",
       "invalid: \"auth\": \"private_key_jwt\" needs \"privateKeyFile\""},
      {"a key with a secret method", "{" + url + R"("auth":{"type":"client_credentials","clientId":"a","clientSecret":"b","tokenEndpointAuthMethod":"client_secret_basic","privateKeyFile":")" + key + R"("}})",
       "invalid: \"auth\": \"privateKeyFile\" is only for \"private_key_jwt\""},
      {"a key for oauth", "{" + url + R"("auth":{"type":"oauth","privateKeyFile":")" + key + R"("}})",
       "invalid: \"auth\": a private key is only for \"client_credentials\""},
      {"a missing key file", "{" + url + R"("auth":{"type":"client_credentials","clientId":"a","privateKeyFile":")" + dir_ + R"(/none.pem"}})",
       "invalid: \"auth\": failed to read \"privateKeyFile\": No such file or directory"},
      {"a key file that is no PEM key", "{" + url + R"("auth":{"type":"client_credentials","clientId":"a","privateKeyFile":")" + notPEM + R"("}})",
       "invalid: \"auth\": \"privateKeyFile\" holds no PEM private key"},
      {"a key file past the bound", "{" + url + R"("auth":{"type":"client_credentials","clientId":"a","privateKeyFile":")" + big + R"("}})",
       "invalid: \"auth\": failed to read \"privateKeyFile\": larger than the limit of 64 KiB"},
      {"a variable that is not set", "{" + url + R"("auth":{"type":"client_credentials","clientId":"a","clientSecret":"${TEV_TEST_AUTH_UNSET}"}})",
       "invalid: \"auth\": \"clientSecret\": environment variable TEV_TEST_AUTH_UNSET is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MCPServerConfig server = parse(c.entry);
    EXPECT_EQ(describe(server), c.want);
    if (server.Invalid) {
      EXPECT_FALSE(server.Auth.has_value());
      EXPECT_EQ(server.Invalid->message().find("s3cret-value"), std::string::npos);
    }
  }
}

// The variables of "auth" are secrets of the whole file, as header ones are:
// no child inherits them, even when the entry that names them is unusable.
TEST_F(ServerAuthConfigTest, AuthVariablesAreWithheldFromChildren) {
  ScopedEnv secret("TEV_TEST_AUTH_SECRET", "s3cret-value");
  ::unsetenv("TEV_TEST_AUTH_UNSET");
  auto config = ParseMCPConfig(R"({"mcpServers":{
    "local":{"command":"run","inheritEnv":true},
    "cc":{"url":"http://h/","auth":{"type":"client_credentials","clientId":"${TEV_TEST_AUTH_ID}","clientSecret":"${TEV_TEST_AUTH_SECRET}"}},
    "broken":{"url":"http://h/","auth":{"type":"oauth","scope":"${TEV_TEST_AUTH_UNSET}"}}}})");
  ASSERT_TRUE(config.ok()) << config.error().message();
  const std::vector<std::string> want = {"TEV_TEST_AUTH_ID", "TEV_TEST_AUTH_SECRET", "TEV_TEST_AUTH_UNSET"};
  for (const auto& [name, server] : config->MCPServers) EXPECT_EQ(server.SecretVariables, want) << name;
}

}  // namespace
}  // namespace tev
