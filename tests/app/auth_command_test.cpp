/*
 * Runs the authorization command against a loopback HTTP server that plays both an MCP server and
 * its authorization server. A typical test writes a server file, starts the command on its own
 * thread, reads the printed address from a pipe, asks for it as a browser would, and hands the
 * redirect back, either to the command's listener or as text on its input. It then joins the
 * thread and compares the exit status, the printed lines, the parameters the fake server recorded
 * and the tokens on disk. The error text is read after the join, since the command writes to the
 * same stream. The last test needs neither server nor thread: it only parses redirect addresses.
 */
#include "app/auth_command.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/auth_redirect.h"
#include "base/json.h"
#include "net/http.h"
#include "net/token_store.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

// These four values are distinct so that a search of the command's output can tell which of them
// was printed.
constexpr const char* kAccessToken = "at-secret-access-token-1";
constexpr const char* kRefreshToken = "rt-secret-refresh-token-1";
constexpr const char* kCode = "code-secret-one-time-1";
constexpr const char* kRegisteredSecret = "registered-secret-value-1";

// An MCP server with its authorization server on one loopback port: a 401
// with a challenge, the two metadata documents, and the three endpoints.
class FakeAuthorization {
 public:
  struct Options {
    // Decides only whether the metadata names a registration endpoint. The endpoint itself answers
    // either way, so a client without its address has to find its client id elsewhere.
    bool registration = true;
    bool metadataDocuments = false;
    // Left empty, the challenge carries no scope parameter at all.
    std::string challengeScope = "files:read";
    std::string refusal;  // an error the authorization endpoint answers with
    // initialize needs no token; the challenge comes with the tools, for this scope.
    std::string toolsScope;
  };
  // Binds before anything else, because the handlers and both metadata documents quote the port.
  // The handlers are all in place before the thread starts to serve, and the constructor returns
  // only once the server runs, so that the destructor's stop() meets a running server.
  explicit FakeAuthorization(Options options) : options_(std::move(options)) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    const std::string base = URL();
    server_.Post("/mcp", [this, base](const httplib::Request& req, httplib::Response& res) {
      // Parsing without exceptions turns a malformed body into a discarded value, which is no
      // object; the method is then empty.
      json body = json::parse(req.body, nullptr, false);
      const std::string method = body.is_object() ? body.value("method", "") : "";
      std::string scope = options_.challengeScope;
      // In this mode a client gets a challenge only by going two steps: initialize, which hands
      // out a session id, then tools/list with that id in its header. Any other method, or a
      // missing session, gets 400 and no challenge to learn from.
      if (!options_.toolsScope.empty()) {
        if (method == "initialize") {
          res.set_header("Mcp-Session-Id", "session-1");
          res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
          return;
        }
        if (method != "tools/list" || req.get_header_value("Mcp-Session-Id") != "session-1") {
          res.status = 400;
          return;
        }
        scope = options_.toolsScope;
      }
      res.status = 401;
      // The address must match the path of the protected-resource handler below, or discovery ends
      // in a 404.
      std::string value = "Bearer resource_metadata=\"" + base + "/.well-known/oauth-protected-resource/mcp\"";
      if (!scope.empty()) value += ", scope=\"" + scope + "\"";
      res.set_header("WWW-Authenticate", value);
    });
    server_.Get("/.well-known/oauth-protected-resource/mcp", [base](const httplib::Request&, httplib::Response& res) {
      json doc = {{"resource", base + "/mcp"}, {"authorization_servers", {base}}};
      res.set_content(doc.dump(), "application/json");
    });
    server_.Get("/.well-known/oauth-authorization-server", [this, base](const httplib::Request&, httplib::Response& res) {
      // The outer list holds key and value pairs and becomes a JSON object; inner lists of plain
      // strings, even of one as in {"code"}, become arrays.
      json doc = {{"issuer", base},
                  {"authorization_endpoint", base + "/authorize"},
                  {"token_endpoint", base + "/token"},
                  {"response_types_supported", {"code"}},
                  {"code_challenge_methods_supported", {"S256"}},
                  {"token_endpoint_auth_methods_supported", {"client_secret_post", "none"}}};
      if (options_.registration) doc["registration_endpoint"] = base + "/register";
      if (options_.metadataDocuments) doc["client_id_metadata_document_supported"] = true;
      res.set_content(doc.dump(), "application/json");
    });
    server_.Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads the records from its own, so
      // each access to them takes this lock.
      std::lock_guard<std::mutex> lock(mu_);
      authorize_ = req.params;
      std::string to = req.get_param_value("redirect_uri") + "?state=" + req.get_param_value("state");
      // The redirect carries either a code or an error, not both: with refusal "access_denied" it
      // ends in "&error=access_denied".
      to += options_.refusal.empty() ? std::string("&code=") + kCode : "&error=" + options_.refusal;
      res.set_redirect(to);
    });
    server_.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      registrations_++;
      registered_ = json::parse(req.body, nullptr, false);
      json reply = {{"client_id", "registered-client"},
                    {"client_secret", kRegisteredSecret},
                    {"token_endpoint_auth_method", "client_secret_post"}};
      res.status = 201;
      res.set_content(reply.dump(), "application/json");
    });
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      token_ = req.params;
      // The granted scope repeats the one in the token request, or is "files:read" when the
      // request names none.
      json reply = {{"access_token", kAccessToken},
                    {"refresh_token", kRefreshToken},
                    {"token_type", "Bearer"},
                    {"expires_in", 3600},
                    {"scope", req.get_param_value("scope").empty() ? "files:read" : req.get_param_value("scope")}};
      res.set_content(reply.dump(), "application/json");
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes the listening call return; without it the join would wait for ever.
  ~FakeAuthorization() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string authorizeParam(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = authorize_.find(key);
    return it == authorize_.end() ? "<none>" : it->second;
  }
  std::string tokenParam(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = token_.find(key);
    return it == token_.end() ? "<none>" : it->second;
  }
  int registrations() {
    std::lock_guard<std::mutex> lock(mu_);
    return registrations_;
  }

 private:
  Options options_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  // Each request replaces the parameters of the one before, so a fake shared by several runs
  // answers for the latest only.
  httplib::Params authorize_;
  httplib::Params token_;
  json registered_;
  int registrations_ = 0;
};

// Returns the whole content from the start, so it can be called repeatedly on one stream. It moves
// the position that writers share, so the command must have ended before its error stream is read
// this way.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The command on its own thread, its standard output read line by line, its
// standard input written by the test.
class AuthRun {
 public:
  // entry is the file's server fileServer, by default the one to authorize.
  AuthRun(const std::string& dir, const std::string& server, json entry, std::chrono::milliseconds wait = 20s,
          const std::string& fileServer = "") {
    const std::string inFile = fileServer.empty() ? server : fileServer;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command's thread can open it. For server "files" the text is
    // {"mcpServers":{"files":{...}}}.
    std::ofstream(dir + "/servers.json") << json{{"mcpServers", {{inFile, std::move(entry)}}}}.dump();
    int outPipe[2], inPipe[2];
    // A fatal assertion needs a function that returns void, so a constructor can only use the
    // EXPECT form.
    EXPECT_EQ(::pipe(outPipe), 0);
    EXPECT_EQ(::pipe(inPipe), 0);
    out_ = ::fdopen(outPipe[0], "r");
    input_ = inPipe[1];
    // A file rather than a pipe: it takes any amount of text with nobody reading, and can be read
    // more than once.
    err_ = std::tmpfile();
    options_.serverFile = dir + "/servers.json";
    options_.stateDirectory = dir + "/state";
    // The command gets the reading end and the test keeps the writing end, the reverse of the
    // output pipe.
    options_.input = inPipe[0];
    options_.out = ::fdopen(outPipe[1], "w");
    options_.err = err_;
    options_.wait = wait;
    options_.requestTimeout = 5s;
    thread_ = std::thread([this, server] {
      // The server name is captured by value because the constructor's argument may be gone while
      // the thread still runs. The options are a member, which outlives the thread since the
      // destructor joins it.
      status_ = RunAuthorization(server, options_);
      std::fclose(options_.out);  // the reader sees the end
    });
  }
  // The join comes first: the thread still uses these streams, and a write to the output pipe
  // after its reader is closed would raise SIGPIPE and end the test process.
  ~AuthRun() {
    Finish();
    std::fclose(out_);
    std::fclose(err_);
    ::close(options_.input);
  }
  // The next line of standard output, empty at its end.
  std::string Line() {
    // Blocks until the command has written a whole line or closed its output. A line longer than
    // 16383 characters would come back in pieces.
    char buf[16384];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // The text needs its own newline where a line should end; nothing is added here. It must come
  // before Finish, which closes this descriptor.
  void Paste(const std::string& text) { EXPECT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size())); }
  void CloseInput() {
    // The check lets Finish run twice, once from the test and once more from the destructor.
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  int Finish() {
    // Joins before closing the input, so a command still waiting for a redirect does not see the
    // input end. That lets the "slow" case below run into its time limit instead.
    if (thread_.joinable()) thread_.join();
    CloseInput();
    return status_;
  }
  std::string Err() { return readAll(err_); }

 private:
  AuthCommandOptions options_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  int input_ = -1;
  std::thread thread_;
  // Stays -1 until the command has returned, which differs from both statuses the tests expect, 0
  // and 1.
  std::atomic<int> status_{-1};
};

// What a browser does with the printed address: the authorization server
// sends it on at once; the address it is sent to, without following it.
std::string browse(const std::string& url) {
  HttpClient http;
  HttpRequest req;
  req.url = url;
  req.timeout = 5s;
  auto reply = http.Do(req);
  // The fake's set_redirect answers 302 by default. Anything else, a failed request included,
  // gives an empty string that a test can check for.
  if (!reply || reply->status != 302 || reply->Header("location") == nullptr) return "";
  return *reply->Header("location");
}

// Plays the browser's second step: given the address from browse, it delivers the redirect to the
// command's own listener.
Result<HttpResponse> get(const std::string& url) {
  HttpClient http;
  HttpRequest req;
  req.url = url;
  req.timeout = 5s;
  return http.Do(req);
}

class AuthCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array, and the
    // name is copied only after the call.
    char tmpl[] = "/tmp/tev-auth-command-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With the error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Opens a store of its own on the command's state directory, so it sees what reached the disk.
  // Nothing stored and a failed load both give nullopt, but the failed load is also reported as a
  // test failure.
  std::optional<StoredAuthorization> stored(const std::string& server) {
    auto loaded = TokenStore(dir_ + "/state").Load(server);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : std::nullopt;
  }
  // Meant for what the command prints. The redirect must not be passed in, since it rightly
  // carries the code.
  void expectNoSecretIn(const std::string& text) {
    for (const char* secret : {kAccessToken, kRefreshToken, kCode, kRegisteredSecret}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
    }
  }
  std::string dir_;
};

TEST_F(AuthCommandTest, RegistersAuthorizesOnTheListenerAndStoresTheTokens) {
  FakeAuthorization fake({});
  AuthRun run(dir_, "files", {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "oauth"}}}});
  const std::string url = run.Line();
  ASSERT_EQ(url.rfind(fake.URL() + "/authorize?", 0), 0u) << url;
  const std::string redirect = browse(url);
  ASSERT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << redirect;
  auto page = get(redirect);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("You may close this window"), std::string::npos);

  const std::string last = run.Line();
  EXPECT_EQ(run.Finish(), 0) << run.Err();
  EXPECT_EQ(last, "Authorized MCP server 'files' (scope: files:read)");
  // The command has ended and closed its output, so an empty line here means that it printed
  // exactly two: the address and the result.
  EXPECT_EQ(run.Line(), "");

  EXPECT_EQ(fake.registrations(), 1);
  EXPECT_EQ(fake.authorizeParam("client_id"), "registered-client");
  EXPECT_EQ(fake.authorizeParam("scope"), "files:read");
  EXPECT_EQ(fake.authorizeParam("resource"), fake.URL() + "/mcp");
  EXPECT_EQ(fake.authorizeParam("code_challenge_method"), "S256");
  EXPECT_EQ(fake.tokenParam("code"), kCode);
  // OAuth requires the redirect address in the token request to be identical to the one in the
  // authorization request.
  EXPECT_EQ(fake.tokenParam("redirect_uri"), fake.authorizeParam("redirect_uri"));
  EXPECT_EQ(fake.tokenParam("resource"), fake.URL() + "/mcp");
  // The fake records the verifier without comparing it to the challenge, so only its presence is
  // tested.
  EXPECT_NE(fake.tokenParam("code_verifier"), "<none>");

  auto kept = stored("files");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->tokens.accessToken, kAccessToken);
  EXPECT_EQ(kept->tokens.refreshToken, kRefreshToken);
  EXPECT_EQ(kept->client.clientID, "registered-client");
  EXPECT_EQ(kept->client.clientSecret, kRegisteredSecret);
  EXPECT_EQ(kept->info.server.tokenEndpoint, fake.URL() + "/token");
  EXPECT_EQ(kept->info.resourceParameter, fake.URL() + "/mcp");
  // The token reply gives a lifetime of 3600 seconds; the store must hold a point in time made
  // from it.
  EXPECT_TRUE(kept->tokens.expiresAt.has_value());
  expectNoSecretIn(url + "\n" + last + "\n" + run.Err());
}

TEST_F(AuthCommandTest, TakesAPastedAddressAndIgnoresOnesOfAnotherAuthorization) {
  FakeAuthorization fake({});
  // The entry brings its own client id, so the fake must see no registration although it offers
  // one.
  AuthRun run(dir_, "files",
              {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "oauth"}, {"clientId", "pre-registered"}}}});
  const std::string url = run.Line();
  const std::string redirect = browse(url);
  ASSERT_FALSE(redirect.empty()) << url;
  const std::string stateParam = "state=" + fake.authorizeParam("state");
  // Three lines are pasted: one that is no address, this one with a foreign state, and the real
  // one with spaces and a carriage return around it. The first two must each leave a message and
  // keep the command waiting; the third must succeed once trimmed.
  std::string stranger = redirect;
  stranger.replace(stranger.find(stateParam), stateParam.size(), "state=forged");
  // Pasted from another machine, where the loopback address leads nowhere.
  run.Paste("not an address\n" + stranger + "\n   " + redirect + "  \r\n");
  const std::string last = run.Line();
  EXPECT_EQ(run.Finish(), 0) << run.Err();
  EXPECT_EQ(last, "Authorized MCP server 'files' (scope: files:read)");
  EXPECT_EQ(fake.registrations(), 0);
  EXPECT_EQ(fake.tokenParam("client_id"), "pre-registered");
  const std::string err = run.Err();
  EXPECT_NE(err.find("not the address the browser was sent to"), std::string::npos) << err;
  EXPECT_NE(err.find("Ignored a redirect pasted whose state is not this authorization's"), std::string::npos) << err;
  expectNoSecretIn(err);
}

TEST_F(AuthCommandTest, AsksForTheScopeAServerWasRefusedAndThenForgetsIt) {
  FakeAuthorization fake({});
  StoredAuthorization before;
  before.info.server.issuer = fake.URL();
  // Three sources meet here: this stored scope, the entry's "files:read profile" and the
  // challenge's "files:read". The expected request is their union without repeats, the stored ones
  // first: "files:write files:read profile".
  before.neededScope = "files:write files:read";
  ASSERT_TRUE(TokenStore(dir_ + "/state").Save("files", before));
  AuthRun run(dir_, "files",
              {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "oauth"}, {"scope", "files:read profile"}}}});
  ASSERT_TRUE(get(browse(run.Line())));
  const std::string last = run.Line();
  EXPECT_EQ(run.Finish(), 0) << run.Err();
  EXPECT_EQ(fake.authorizeParam("scope"), "files:write files:read profile");
  EXPECT_EQ(last, "Authorized MCP server 'files' (scope: files:write files:read profile)");
  auto kept = stored("files");
  ASSERT_TRUE(kept);
  // Once granted, the needed scope must be cleared, while the rest of the record stays.
  EXPECT_EQ(kept->neededScope, "");
}

TEST_F(AuthCommandTest, UsesTheMetadataDocumentAddressAsClientIdWhereTheServerTakesIt) {
  // Both ways to get a client id are offered, so the test shows that the metadata document wins
  // over registration. Its address serves purely as an identifier: the fake does not fetch it.
  FakeAuthorization fake({.registration = true, .metadataDocuments = true, .challengeScope = "files:read", .refusal = "", .toolsScope = ""});
  const std::string document = "https://agents.example/tev-agent/client.json";
  AuthRun run(dir_, "files",
              {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "oauth"}, {"clientMetadataUrl", document}}}});
  ASSERT_TRUE(get(browse(run.Line())));
  run.Line();
  EXPECT_EQ(run.Finish(), 0) << run.Err();
  EXPECT_EQ(fake.registrations(), 0);
  EXPECT_EQ(fake.authorizeParam("client_id"), document);
  EXPECT_EQ(fake.tokenParam("client_id"), document);
}

TEST_F(AuthCommandTest, LearnsTheChallengeFromTheToolsWhenInitializeNeedsNoToken) {
  // The two scopes differ on purpose. "files:list" is sent only in answer to tools/list, so
  // finding it in the request shows that the command went past a successful initialize.
  FakeAuthorization fake({.registration = true, .metadataDocuments = false, .challengeScope = "files:read",
                          .refusal = "", .toolsScope = "files:list"});
  AuthRun run(dir_, "files", {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "oauth"}}}});
  ASSERT_TRUE(get(browse(run.Line())));
  EXPECT_EQ(run.Line(), "Authorized MCP server 'files' (scope: files:list)");
  EXPECT_EQ(run.Finish(), 0) << run.Err();
  EXPECT_EQ(fake.authorizeParam("scope"), "files:list");
}

TEST_F(AuthCommandTest, ListensOnTheEntrysPort) {
  FakeAuthorization fake({});
  // A port that was free a moment ago.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system to choose one; getsockname then tells which. The socket must
  // be closed before the command starts, or its own bind to that port would fail.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(sock);
  const int port = ntohs(addr.sin_port);
  AuthRun run(dir_, "files", {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "oauth"}, {"redirectPort", port}}}});
  ASSERT_TRUE(get(browse(run.Line())));
  run.Line();
  EXPECT_EQ(run.Finish(), 0) << run.Err();
  EXPECT_EQ(fake.authorizeParam("redirect_uri"), "http://127.0.0.1:" + std::to_string(port) + "/callback");
}

TEST_F(AuthCommandTest, FailuresExitOneWithTheirReason) {
  FakeAuthorization fake({});
  FakeAuthorization refusing({.registration = true, .metadataDocuments = false, .challengeScope = "files:read", .refusal = "access_denied", .toolsScope = ""});
  FakeAuthorization closed({.registration = false, .metadataDocuments = false, .challengeScope = "files:read", .refusal = "", .toolsScope = ""});
  const json oauth = {{"type", "oauth"}};
  struct Case {
    const char* name;
    json entry;
    // Only null or not matters. With any text the test neither visits the address nor pastes
    // anything, so the command has to fail by itself.
    const char* paste;  // nullptr: the browser goes to the printed address
    std::chrono::milliseconds wait;
    const char* reason;
  } cases[] = {
      {"other", {{"url", fake.URL() + "/mcp"}, {"auth", oauth}}, "", 20s, "there is no such server in"},
      {"stdio", {{"command", "/bin/true"}}, "", 20s, "it is not a remote server"},
      {"headers", {{"url", fake.URL() + "/mcp"}}, "", 20s, "has no \"auth\" of type \"oauth\""},
      {"credentials", {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "client_credentials"}, {"clientId", "c"}, {"clientSecret", "s"}}}}, "", 20s,
       "has no \"auth\" of type \"oauth\""},
      {"port", {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "oauth"}, {"redirectPort", 70000}}}}, "", 20s,
       "\"redirectPort\" must be a port number"},
      {"secret", {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "oauth"}, {"clientId", "c"}, {"clientSecret", "${TEV_UNSET_9}"}}}},
       "", 20s, "TEV_UNSET_9"},
      {"refused", {{"url", refusing.URL() + "/mcp"}, {"auth", oauth}}, nullptr, 20s,
       "the authorization server refused: access_denied"},
      {"no registration", {{"url", closed.URL() + "/mcp"}, {"auth", oauth}}, "", 20s,
       "registers no clients: give the entry's \"auth\" a \"clientId\""},
      {"slow", {{"url", fake.URL() + "/mcp"}, {"auth", oauth}}, "", 300ms, "no redirect came within"},
  };
  // All cases share one directory, and each run rewrites the server file. The run is destroyed at
  // the end of its pass, so its thread is gone before the next file is written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of "other" names only another server.
    AuthRun run(dir_, c.name, c.entry, c.wait, c.name == std::string("other") ? "files" : "");
    std::string url;
    if (c.paste == nullptr) {
      // The address must be read before the join: the refusal reaches the command only when the
      // browser's redirect is delivered to its listener.
      url = run.Line();
      (void)get(browse(url));
    }
    EXPECT_EQ(run.Finish(), 1);
    const std::string err = run.Err();
    EXPECT_NE(err.find("tev-agent auth: MCP server '" + std::string(c.name) + "': "), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // The names differ from case to case, so a file found here would come from this very run.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/state/oauth/" + std::string(c.name) + ".json"));
    expectNoSecretIn(err);
  }
}

TEST_F(AuthCommandTest, RefusesAPastedLineOverTheBound) {
  FakeAuthorization fake({});
  struct Case {
    size_t size;
    // The limit itself is still accepted and one byte more is refused; the newline that ends the
    // line is not counted.
    bool accepted;
  } cases[] = {{kMaxPastedURLBytes, true}, {kMaxPastedURLBytes + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    AuthRun run(dir_, "files", {{"url", fake.URL() + "/mcp"}, {"auth", {{"type", "oauth"}}}});
    std::string redirect = browse(run.Line());
    ASSERT_FALSE(redirect.empty());
    // The padding goes into an extra query parameter, which leaves code and state as they were, so
    // length is the only thing that differs between the cases.
    std::string line = redirect + "&pad=";
    // Without this, resize could cut the address short instead of padding it.
    ASSERT_LT(line.size(), c.size);
    line.resize(c.size, 'x');
    run.Paste(line + "\n");
    int status = run.Finish();
    // An overlong line ends the command with status 1, unlike a line that is merely no address,
    // which is skipped.
    EXPECT_EQ(status, c.accepted ? 0 : 1) << run.Err();
    if (!c.accepted) {
      EXPECT_NE(run.Err().find("over the limit of " + std::to_string(kMaxPastedURLBytes)), std::string::npos)
          << run.Err();
    }
  }
}

TEST(AuthorizationRedirectTest, ReadsTheQueryOfTheAddress) {
  struct Case {
    const char* url;
    const char* code;
    const char* state;
    const char* error;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:5/callback?code=abc&state=s1", "abc", "s1", "", true},
      {"http://127.0.0.1:5/callback?state=s%2B1&code=a%20b+c", "a b c", "s+1", "", true},
      {"http://127.0.0.1:5/callback?error=access_denied&state=s1", "", "s1", "access_denied", true},
      {"http://127.0.0.1:5/callback?code=abc&state=s1#frag", "abc", "s1", "", true},
      {"http://127.0.0.1:5/callback?code=%zz&state=s1", "%zz", "s1", "", true},
      {"http://127.0.0.1:5/callback", "", "", "", false},
      {"http://127.0.0.1:5/callback?state=s1", "", "", "", false},
      {"code=abc&state=s1", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ParseAuthorizationRedirect(c.url);
    ASSERT_EQ(r.ok(), c.ok);
    // A failed result holds no value to look at, so the expected strings of such rows go unused.
    if (!c.ok) continue;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->error, c.error);
  }
}

}  // namespace
}  // namespace tev
