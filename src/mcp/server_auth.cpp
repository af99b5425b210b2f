/*
 * Keeps the bearer tokens of one MCP server and turns them into the value of its Authorization
 * header. Authorization supplies that value and renews a token close to its expiry; Refused takes
 * a reply that turned a request down and tries to get other tokens. Both lock mu_, wait in
 * awaitFetch for a fetch under way, and do their token requests through fetching, which gives the
 * lock up meanwhile. With client credentials the tokens come from the grant alone; otherwise they
 * come from the token store and are renewed by refresh.
 */
#include "mcp/server_auth.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace tev {
namespace {

std::optional<BearerChallenge> challengeOf(const HttpResponse& reply) {
  const std::string* header = reply.Header("www-authenticate");
  if (!header) return std::nullopt;
  return ParseBearerChallenge(*header);
}

// The authorization server could not be asked, as opposed to refusing.
bool unreachable(const Error& e) {
  // refresh passes these kinds on as they are, since a later try may succeed; other errors there
  // count as a refusal that only a new authorization can lift.
  return e.kind() == ErrorKind::kTransport || e.kind() == ErrorKind::kTimeout || e.kind() == ErrorKind::kCanceled;
}

}  // namespace

Error NeedsAuthorization(const std::string& serverName) {
  return Error(ErrorKind::kNeedsAuthorization,
               "MCP server '" + serverName + "' needs authorization: run tev-agent auth " + serverName);
}

ServerAuthorizer::ServerAuthorizer(std::string serverName, std::string serverURL, ServerAuthConfig config,
                                   ServerAuthOptions options)
    : name_(std::move(serverName)), url_(std::move(serverURL)), config_(std::move(config)),
      options_(std::move(options)) {
  // A copy, because config_ is const and reload replaces the client with the one stored beside the
  // tokens.
  client_.clientID = config_.ClientID;
  client_.clientSecret = config_.ClientSecret;
  client_.authMethod = config_.TokenEndpointAuthMethod;
  client_.privateKeyPEM = config_.PrivateKeyPEM;
  AddLogSecret(client_.clientSecret);
  AddLogSecret(client_.privateKeyPEM);
}

std::chrono::system_clock::time_point ServerAuthorizer::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

OAuthLimits ServerAuthorizer::limits(const DoneSignal* cancel) const {
  OAuthLimits l;
  l.requestTimeout = options_.requestTimeout;
  l.cancel = cancel;
  return l;
}

Result<TokenStore> ServerAuthorizer::store() {
  if (!options_.stateDirectory.empty()) return TokenStore(options_.stateDirectory);
  auto dir = StateDirectory();
  if (!dir) return dir.error().Wrap("no state directory for the tokens of MCP server '" + name_ + "'");
  return TokenStore(*dir);
}

// lifetime_ belongs to tokens_, so the margin is right only for the tokens held. With a lifetime
// of 100 s it is 10 s, so the token is used for its first 90 s; with 3600 s a tenth would be 360
// s, and the bound of 30 s applies.
bool ServerAuthorizer::usable(const OAuthTokens& tokens) const {
  if (tokens.accessToken.empty()) return false;
  if (!tokens.expiresAt) return true;
  std::chrono::system_clock::duration margin = kTokenRenewMargin;
  if (lifetime_.count() > 0) margin = std::min(margin, lifetime_ / 10);
  return now() + margin < *tokens.expiresAt;
}

void ServerAuthorizer::hold(OAuthTokens tokens) {
  // A refresh may leave the refresh token as it was.
  if (tokens.refreshToken.empty() && tokens_) tokens.refreshToken = tokens_->refreshToken;
  SetLogSecret("oauth access " + name_, tokens.accessToken);
  SetLogSecret("oauth refresh " + name_, tokens.refreshToken);
  // Counted from now, so for tokens read from the store it is the time they have left, not the
  // time they were issued for.
  lifetime_ = tokens.expiresAt ? *tokens.expiresAt - now() : std::chrono::system_clock::duration(0);
  tokens_ = std::move(tokens);
}

Result<bool> ServerAuthorizer::awaitFetch(Lock& lock, const DoneSignal* cancel) {
  bool waited = false;
  // Set once, before the loop: several fetches in a row share one time limit.
  const auto deadline = std::chrono::steady_clock::now() + options_.waitTimeout;
  while (fetch_) {
    // A copy, because the fetcher resets fetch_ while this thread waits without the lock.
    DoneSignal done = *fetch_;
    lock.unlock();
    Select sel;
    sel.Done(done);
    if (cancel) sel.Done(*cancel);
    int timer = sel.After(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0)));
    int which = sel.Wait();
    lock.lock();
    if (cancel && cancel->IsClosed()) return Error(ErrorKind::kCanceled, CancelToken::kCanceled);
    // A fetch that ended just as the timer fired counts as ended, not as a time-out.
    if (which == timer && !done.IsClosed())
      return Error(ErrorKind::kTimeout, "timeout waiting for the token of MCP server '" + name_ + "' after " +
                                            FormatDuration(options_.waitTimeout));
    waited = true;
  }
  return waited;
}

// The state is the fetcher's alone while fetch_ is set: every other request
// waits in awaitFetch before it reads any of it.
Status ServerAuthorizer::fetching(Lock& lock, const std::function<Status()>& fetch) {
  // The caller holds the lock and has found fetch_ empty through awaitFetch without releasing it
  // since; otherwise two fetches could run at once.
  DoneSignal done;
  fetch_ = done;
  lock.unlock();
  Status st = fetch();
  lock.lock();
  // Reset under the lock before the signal closes, so that a woken waiter doesn't find this
  // finished fetch again.
  fetch_.reset();
  done.Close();
  return st;
}

Status ServerAuthorizer::countAttempt() {
  // Successes don't set the count back, nor does reload: the fourth counted refusal fails even if
  // the three before it each brought a token.
  if (attempts_ >= kMaxAuthorizationAttempts) {
    final_ = Error(ErrorKind::kNeedsAuthorization,
                   "MCP server '" + name_ + "' still refuses authorization after " +
                       std::to_string(kMaxAuthorizationAttempts) + " attempts; no more until the agent restarts");
    Log("Warning: " + final_->message());
    return *final_;
  }
  attempts_++;
  return OK();
}

// Runs inside fetching, without the lock. What discovery found stays in info_ even when the grant
// then fails, so the next try goes straight to the grant.
Status ServerAuthorizer::clientCredentials(const std::optional<BearerChallenge>& challenge, bool rediscover,
                                           const DoneSignal* cancel) {
  if (!info_ || rediscover) {
    auto found = DiscoverOAuthServer(http_, url_, challenge, limits(cancel));
    if (!found) return found.error().Wrap("failed to discover the authorization server of MCP server '" + name_ + "'");
    if (!config_.Scope.empty()) found->scope = config_.Scope;
    info_ = std::move(*found);
  }
  // The wider scope goes into a copy: info_ keeps the scope found or configured, and askedScope_
  // alone holds what refusals added.
  OAuthServerInfo asked = *info_;
  asked.scope = UnionScopes(info_->scope, askedScope_);
  auto got = ClientCredentialsGrant(http_, asked, client_, limits(cancel));
  if (!got) return got.error().Wrap("failed to get a token for MCP server '" + name_ + "'");
  hold(std::move(*got));
  return OK();
}

// Needs info_ and tokens_ set and a refresh token in hand; runs inside fetching.
Status ServerAuthorizer::refresh(const DoneSignal* cancel) {
  auto got = RefreshTokens(http_, *info_, client_, tokens_->refreshToken, limits(cancel));
  if (!got) {
    if (unreachable(got.error())) return got.error().Wrap("failed to refresh the token of MCP server '" + name_ + "'");
    Log("Warning: MCP server '" + name_ + "': the authorization server refused the refresh: " + got.error().message());
    return NeedsAuthorization(name_);
  }
  hold(std::move(*got));
  // The tokens in hand still serve this run; the next one would need a person.
  if (Status saved = save(); !saved) Log("Warning: " + saved.error().message());
  return OK();
}

// False also when the store has nothing for this server or holds the access token already in use,
// so that Refused doesn't take a refused token for a new one.
Result<bool> ServerAuthorizer::reload() {
  auto tokens = store();
  if (!tokens) return tokens.error();
  auto loaded = tokens->Load(name_);
  if (!loaded) return loaded.error().Wrap("failed to read the tokens of MCP server '" + name_ + "'");
  if (!*loaded || (*loaded)->tokens.accessToken.empty()) return false;
  StoredAuthorization& kept = **loaded;
  if (tokens_ && kept.tokens.accessToken == tokens_->accessToken) return false;
  info_ = std::move(kept.info);
  client_ = std::move(kept.client);
  AddLogSecret(client_.clientSecret);
  neededScope_ = std::move(kept.neededScope);
  // A person authorized again: what was refused before may pass now.
  final_.reset();
  askedScope_.clear();
  // Emptied first, or hold would carry the old refresh token over into an authorization that came
  // without one.
  tokens_.reset();
  hold(std::move(kept.tokens));
  return true;
}

// Dereferences info_ and tokens_, so both must be set.
Status ServerAuthorizer::save() {
  auto tokens = store();
  if (!tokens) return tokens.error();
  StoredAuthorization kept{*info_, client_, *tokens_, neededScope_};
  if (Status saved = tokens->Save(name_, kept); !saved)
    return saved.error().Wrap("failed to keep the tokens of MCP server '" + name_ + "'");
  return OK();
}

Result<std::string> ServerAuthorizer::Authorization(const DoneSignal* cancel) {
  Lock lock(mu_);
  if (auto waited = awaitFetch(lock, cancel); !waited) return waited.error();
  if (tokens_ && usable(*tokens_)) return "Bearer " + tokens_->accessToken;
  if (config_.Type == "client_credentials") {
    // Nothing was discovered yet. Once info_ is known, even without a token, the grant is made
    // here, and it doesn't count as an attempt.
    if (!tokens_ && !info_) return std::string();
    Status got = fetching(lock, [&] { return clientCredentials(std::nullopt, false, cancel); });
    if (!got) return got.error();
    return "Bearer " + tokens_->accessToken;
  }
  // The store is read only when the tokens held can't be refreshed.
  if (!tokens_ || tokens_->refreshToken.empty()) {
    auto fresh = reload();
    if (!fresh) return fresh.error();
  }
  if (!tokens_) return NeedsAuthorization(name_);
  // Checked again because reload may just have brought a usable token. One without a refresh token
  // skips this and is sent until it expires.
  if (!usable(*tokens_) && !tokens_->refreshToken.empty()) {
    Status got = fetching(lock, [&] { return refresh(cancel); });
    if (!got) return got.error();
  }
  // Close to its expiry a token still serves; past it, only a person helps.
  if (tokens_->expiresAt && now() >= *tokens_->expiresAt) return NeedsAuthorization(name_);
  return "Bearer " + tokens_->accessToken;
}

// Example: with "read" held and "write" demanded, "read write" is asked for. If the server then
// demands "write" again, that scope already covers the wish and the refusal is final; a demand for
// "admin" would go on to another try.
Result<bool> ServerAuthorizer::stepUp(const BearerChallenge& challenge, Lock& lock, const DoneSignal* cancel) {
  std::string held = tokens_ ? tokens_->scope : (info_ ? info_->scope : config_.Scope);
  std::string wanted = UnionScopes(held, challenge.scope);
  if (!askedScope_.empty() && ScopeCovers(askedScope_, wanted)) {
    final_ = Error("MCP server '" + name_ + "' refuses access even with the scope " + JSONString(wanted) +
                   " it asked for; giving up");
    Log("Warning: " + final_->message());
    return *final_;
  }
  askedScope_ = wanted;
  if (config_.Type == "oauth") {
    // Only a person can approve a larger scope: the next authorization asks for it.
    neededScope_ = wanted;
    if (tokens_ && info_)
      if (Status saved = save(); !saved) return saved.error();
    return NeedsAuthorization(name_);
  }
  if (Status counted = countAttempt(); !counted) return counted.error();
  Status got = fetching(lock, [&] { return clientCredentials(challenge, !info_, cancel); });
  if (!got) return got.error();
  return true;
}

// True means other tokens may be held now, false that the refusal isn't one new tokens are sought
// for; an error ends the matter for this request.
Result<bool> ServerAuthorizer::Refused(const HttpResponse& reply, const DoneSignal* cancel) {
  std::optional<BearerChallenge> challenge = challengeOf(reply);
  Lock lock(mu_);
  auto waited = awaitFetch(lock, cancel);
  if (!waited) return waited.error();
  // Another request got new tokens meanwhile: they may be what this one lacked.
  if (*waited && tokens_) return true;
  if (final_) return *final_;
  if (reply.status == 403) {
    // A 403 for another reason costs no attempt and leaves the tokens alone.
    if (!challenge || challenge->error != "insufficient_scope") return false;
    return stepUp(*challenge, lock, cancel);
  }
  if (config_.Type == "client_credentials") {
    if (Status counted = countAttempt(); !counted) return counted.error();
    // Discovery runs only while info_ is missing, typically at the first refusal, whose challenge
    // it is given.
    Status got = fetching(lock, [&] { return clientCredentials(challenge, !info_, cancel); });
    if (!got) return got.error();
    return true;
  }
  // A person may have authorized again since these tokens were read.
  auto fresh = reload();
  if (!fresh) return fresh.error();
  // Tokens taken from the store cost no attempt; only a refresh below does.
  if (*fresh) return true;
  if (!tokens_ || tokens_->refreshToken.empty()) return NeedsAuthorization(name_);
  if (Status counted = countAttempt(); !counted) return counted.error();
  Status got = fetching(lock, [&] { return refresh(cancel); });
  if (!got) return got.error();
  return true;
}

}  // namespace tev
