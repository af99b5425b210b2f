/*
 * Takes one MCP server through OAuth's authorization code flow with PKCE from a terminal and
 * stores the tokens. The server is first asked without a token, its challenge leads to the
 * authorization server, a client is chosen or registered, and the user opens the printed address.
 * The redirect listener starts before the client is chosen, because registration needs its
 * address. Secrets are given to AddLogSecret as they become known, and each step stops the run
 * with an error that ends as exit code 1.
 */
#include "app/auth_command.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "app/auth_redirect.h"
#include "app/config.h"
#include "base/input_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "mcp/records.h"
#include "mcp/server_config.h"
#include "mcp/streamable_transport.h"
#include "net/http.h"
#include "net/oauth.h"
#include "net/token_store.h"

namespace tev {
namespace {

// What the command needs of the server's entry and of its "auth" member.
struct OAuthEntry {
  std::string url;
  // Only "sse" matters to the probe; any other value is probed as streamable HTTP.
  std::string type;
  // Sent with the probe as they stand; their values are kept out of the log.
  std::map<std::string, std::string> headers;
  std::string clientID;
  std::string clientSecret;
  // When empty, the scope found by discovery is asked for, unless the stored authorization names a
  // needed one.
  std::string scope;
  // When empty, authorize picks a method from what the authorization server offers.
  std::string authMethod;
  std::string clientMetadataURL;  // the client id when the server takes metadata documents
  int redirectPort = 0;
};

// Finds the named server and copies out what the flow needs. The checks run from the file down to
// the entry, so the message names the first thing that is wrong.
Result<OAuthEntry> loadEntry(const std::string& path, const std::string& name) {
  if (path.empty()) return Error("MCP_CONFIG_PATH is not set, so there is no server file to find it in");
  auto config = LoadMCPConfig(path);
  if (!config) return config.error();
  const MCPServerConfig* server = nullptr;
  for (const auto& [entryName, entry] : config->MCPServers) {
    if (entryName == name) server = &entry;
  }
  if (server == nullptr) return Error("there is no such server in " + path);
  if (!server->IsRemote()) return Error("it is not a remote server (an entry with \"url\") in " + path);

  // An entry whose "auth" does not parse has none: its own fault says more.
  const Error noOAuth("its entry in " + path + " has no \"auth\" of type \"oauth\"");
  // A different type that did parse is reported first, then the entry's own fault, and only then a
  // missing "auth", since one that failed to parse also looks missing.
  if (server->Auth && server->Auth->Type != "oauth") return noOAuth;
  if (server->Invalid) return server->Invalid->Wrap("its entry in " + path + " cannot be used");
  if (!server->Auth) return noOAuth;
  OAuthEntry out;
  out.url = server->URL;
  out.type = server->Type;
  out.headers = server->Headers;
  out.clientID = server->Auth->ClientID;
  out.clientSecret = server->Auth->ClientSecret;
  out.scope = server->Auth->Scope;
  out.authMethod = server->Auth->TokenEndpointAuthMethod;

  // The members only this command uses are read from the file as it is.
  auto text = ReadInputFile(path);
  if (!text) return text.error().Wrap(path);
  auto file = ParseJSON(*text);
  if (!file) return file.error().Wrap(path);
  // Refers into file, which lives until the function returns; what is kept is copied into out.
  const json& auth = (*file)["mcpServers"][name]["auth"];
  if (auto url = auth.find("clientMetadataUrl"); url != auth.end()) {
    if (!url->is_string()) return Error("its entry in " + path + ": \"auth\" member \"clientMetadataUrl\" must be a string");
    out.clientMetadataURL = url->get<std::string>();
  }
  if (auto port = auth.find("redirectPort"); port != auth.end()) {
    // The range is checked at 64 bits before narrowing to int, so 70000 is refused rather than cut
    // down. A string "8080" or a fraction is refused too; 0 and 65535 pass.
    if (!port->is_number_integer() || port->get<int64_t>() < 0 || port->get<int64_t>() > 65535) {
      return Error("its entry in " + path + ": \"auth\" member \"redirectPort\" must be a port number (0 to 65535)");
    }
    out.redirectPort = port->get<int>();
  }
  return out;
}

// What a client without a token hears: a 401 whose challenge says where the
// server's authorization is described. A server that lets initialize through
// is asked for its tools next. Only the heads are read.
Result<std::optional<BearerChallenge>> probe(HttpClient& http, const OAuthEntry& entry, const OAuthLimits& limits) {
  HttpRequest req;
  req.url = entry.url;
  req.timeout = limits.requestTimeout;
  for (const auto& [k, v] : entry.headers) req.headers.emplace_back(k, v);
  const bool streamable = entry.type != "sse";
  if (streamable) {
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json, text/event-stream");
    req.body = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") +
               EncodeInitializeParams(kStreamableProtocolVersion) + "}";
  } else {
    req.headers.emplace_back("Accept", "text/event-stream");
  }
  HttpResponse head;
  HttpStreamHandler onlyHead;
  // Returning false ends the exchange at the head. An event stream may stay open without end, so
  // waiting for its body could hang the command.
  onlyHead.onHead = [&head](const HttpResponse& h) {
    head = h;
    return false;
  };
  auto sent = http.Do(req, limits.cancel, &onlyHead);
  if (!sent) return sent.error().Wrap("asking the server without a token");
  if (streamable && head.status >= 200 && head.status < 300) {
    // A server that opened a session expects its id on the requests that follow, so it is passed
    // on when given.
    if (const std::string* session = head.Header("mcp-session-id")) req.headers.emplace_back("Mcp-Session-Id", *session);
    req.headers.emplace_back("MCP-Protocol-Version", kStreamableProtocolVersion);
    req.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
    // Cleared so that nothing of the first answer, such as its status or headers, is taken for the
    // second's.
    head = HttpResponse();
    sent = http.Do(req, limits.cancel, &onlyHead);
    if (!sent) return sent.error().Wrap("asking the server without a token");
  }
  // No challenge is not an error: discovery then goes on from the server's URL alone.
  if (head.status != 401 && head.status != 403) return std::optional<BearerChallenge>();
  const std::string* challenge = head.Header("www-authenticate");
  if (challenge == nullptr) return std::optional<BearerChallenge>();
  return ParseBearerChallenge(*challenge);
}

// A scope a server asked for after a 403 comes first; then the entry's, then discovery's.
std::string scopeToAsk(const std::string& needed, const OAuthEntry& entry, const OAuthServerInfo& info) {
  // With "files:write" needed and "files:read" in the entry both are asked for, so the new token
  // does not lose what the old one had.
  if (!needed.empty()) return UnionScopes(needed, entry.scope);
  if (!entry.scope.empty()) return UnionScopes(entry.scope, "");
  return info.scope;
}

// Tries three sources in order: the client id from the entry, the metadata document's URL used as
// the id, and registration with the authorization server. Only the last one makes a request, and
// it fails early when the server has no registration endpoint.
Result<OAuthClient> clientFor(HttpClient& http, const OAuthEntry& entry, const OAuthServerInfo& info,
                              const std::string& redirectURI, const OAuthLimits& limits) {
  if (!entry.clientID.empty()) {
    OAuthClient client;
    client.clientID = entry.clientID;
    client.clientSecret = entry.clientSecret;
    client.authMethod = entry.authMethod;
    return client;
  }
  if (info.server.clientIDMetadataDocumentSupported && !entry.clientMetadataURL.empty()) {
    OAuthClient client;
    client.clientID = entry.clientMetadataURL;
    // This client has no secret to show at the token endpoint; PKCE's verifier ties the code to
    // this run instead.
    client.authMethod = "none";
    return client;
  }
  if (info.server.registrationEndpoint.empty()) {
    return Error("the authorization server " + info.server.issuer +
                 " registers no clients: give the entry's \"auth\" a \"clientId\"" +
                 (info.server.clientIDMetadataDocumentSupported ? " or a \"clientMetadataUrl\"" : ""));
  }
  auto registered = RegisterOAuthClient(http, info, redirectURI, limits);
  if (!registered) return registered.error().Wrap("registering a client");
  return registered;
}

// Needed besides the entry's own secret, because a registered client brings one that was not in
// the file.
void keepOutOfLog(const OAuthClient& client) {
  AddLogSecret(client.clientSecret);
  AddLogSecret(client.privateKeyPEM);
}

// Runs the whole flow; nothing is stored unless every step before Save succeeds. granted is
// meaningful only when the status is OK.
Status authorize(const std::string& name, const AuthCommandOptions& options, std::string& granted) {
  // Counted from here, so the requests before the prompt use up part of the wait: of 300 s, 20 s
  // spent on discovery and registration leave the browser 280 s.
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  auto entry = loadEntry(options.serverFile, name);
  if (!entry) return entry.error();
  AddLogSecret(entry->clientSecret);
  for (const auto& [k, v] : entry->headers) AddLogSecret(v);

  TokenStore store(options.stateDirectory);
  // Read before any request, so a store that cannot be read stops the run before the user is sent
  // to a browser. No stored record just means no needed scope.
  auto stored = store.Load(name);
  if (!stored) return stored.error();
  const std::string needed = *stored ? (*stored)->neededScope : std::string();

  HttpClient http;
  OAuthLimits limits;
  limits.requestTimeout = options.requestTimeout;
  auto challenge = probe(http, *entry, limits);
  if (!challenge) return challenge.error();
  auto info = DiscoverOAuthServer(http, entry->url, *challenge, limits);
  if (!info) return info.error().Wrap("discovering its authorization server");
  // Replaces the discovered scope, so the address printed below and the stored record both carry
  // the one chosen here.
  info->scope = scopeToAsk(needed, *entry, *info);

  auto state = MakeOAuthState();
  if (!state) return state.error();
  auto pkce = MakePKCE();
  if (!pkce) return pkce.error();
  AddLogSecret(pkce->verifier);
  // The same state goes into the printed address, which ties the redirect that comes back to this
  // run.
  auto catcher = RedirectCatcher::Start(entry->redirectPort, *state, options.input, options.err);
  if (!catcher) return catcher.error();
  const std::string redirectURI = (*catcher)->RedirectURI();

  auto client = clientFor(http, *entry, *info, redirectURI, limits);
  if (!client) return client.error();
  keepOutOfLog(*client);
  // A method set by the entry, or "none" for a metadata document, stays as it is.
  if (client->authMethod.empty()) client->authMethod = ChooseTokenEndpointAuthMethod(info->server, *client);

  // The prompt goes to err and the bare address to out, so a script can read the address alone.
  // Minutes are whole: 90000 ms is shown as 1.
  std::fprintf(options.err,
               "Open this address in a browser to authorize MCP server '%s'. Waiting up to %lld minutes for the "
               "browser to come back to %s, or paste here the address it was sent to:\n",
               name.c_str(), static_cast<long long>(options.wait.count() / 60000), redirectURI.c_str());
  std::fprintf(options.out, "%s\n", AuthorizationRequestURL(*info, *client, redirectURI, *pkce, *state).c_str());
  // Flushed before the wait, or a buffered address might not be seen until the time is over.
  std::fflush(options.out);
  std::fflush(options.err);

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // If the steps before took longer than the whole wait, left is negative and becomes 0.
  auto redirect = (*catcher)->Wait(std::max(left, std::chrono::milliseconds(0)));
  // The listener has done its work and is let go before the exchange, not held until the function
  // ends.
  catcher->reset();
  // Reworded to name the full wait, not the shorter time that was left; the kind stays a timeout.
  if (!redirect && redirect.error().kind() == ErrorKind::kTimeout) {
    return Error(ErrorKind::kTimeout, "no redirect came within " + std::to_string(options.wait.count() / 1000) + " s");
  }
  if (!redirect) return redirect.error();
  if (!redirect->error.empty()) {
    // The description is text from outside, so at most 200 bytes of it reach the message.
    std::string why = redirect->errorDescription.substr(0, 200);
    return Error("the authorization server refused: " + redirect->error + (why.empty() ? "" : " (" + why + ")"));
  }
  AddLogSecret(redirect->code);
  // The verifier and redirect URI must be those of the authorization request, or the server
  // refuses the code.
  auto tokens = ExchangeAuthorizationCode(http, *info, *client, redirect->code, pkce->verifier, redirectURI, limits);
  if (!tokens) return tokens.error().Wrap("exchanging the code for tokens");
  AddLogSecret(tokens->accessToken);
  AddLogSecret(tokens->refreshToken);

  // The server's details and the client are stored with the tokens, as a later refresh needs them
  // too. The record starts afresh, so the old neededScope is not carried over.
  StoredAuthorization kept;
  kept.info = std::move(*info);
  kept.client = std::move(*client);
  kept.tokens = std::move(*tokens);
  // Read from kept, since tokens has just been moved from.
  granted = kept.tokens.scope;
  if (Status st = store.Save(name, kept); !st) return st.error().Wrap("keeping the tokens");
  return OK();
}

}  // namespace

// Turns the outcome into an exit code: 0 with the granted scope on out, or 1 with the reason on
// err.
int RunAuthorization(const std::string& server, const AuthCommandOptions& options) {
  std::string granted;
  Status st = authorize(server, options, granted);
  if (!st) {
    std::fprintf(options.err, "%s\n",
                 FormatLogText("tev-agent auth: MCP server '" + server + "': " + st.error().message()).c_str());
    return 1;
  }
  std::fprintf(options.out, "%s\n",
               FormatLogText("Authorized MCP server '" + server + "' (scope: " + (granted.empty() ? "none" : granted) +
                             ")")
                   .c_str());
  std::fflush(options.out);
  return 0;
}

int RunAuthCommand(const std::string& server) {
  // A browser that leaves early, or a reader of the output that does, must not end the command.
  IgnoreBrokenPipe();
  // Must come before getenv, so that a .env file can supply MCP_CONFIG_PATH.
  LoadDotEnv();
  AuthCommandOptions options;
  // Without the variable serverFile keeps its default; an empty path is reported by loadEntry.
  if (const char* path = std::getenv("MCP_CONFIG_PATH")) options.serverFile = path;
  auto state = StateDirectory();
  if (!state) {
    std::fprintf(stderr, "tev-agent auth: %s\n", state.error().message().c_str());
    return 1;
  }
  options.stateDirectory = *state;
  return RunAuthorization(server, options);
}

}  // namespace tev
