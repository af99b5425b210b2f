/*
 * Validates one decoded "auth" object and completes it in place. The type is checked first, then
 * variables are expanded, and only then come the rules for each type, so every test for an empty
 * member sees the value that will be used. A configuration with a private key also leaves with its
 * method filled in and the key's text loaded. On an error the struct may already be partly
 * changed.
 */
#include <string>

#include "base/input_file.h"
#include "mcp/server_config.h"

namespace tev {
namespace {

constexpr const char* kMethods[] = {"client_secret_basic", "client_secret_post", "private_key_jwt"};

bool knownMethod(const std::string& m) {
  for (const char* k : kMethods)
    if (m == k) return true;
  return false;
}

// A PEM private key of any of the usual labels ("PRIVATE KEY", "RSA PRIVATE
// KEY", "EC PRIVATE KEY"); what it holds is for the signer to judge.
bool looksLikePEMKey(const std::string& text) {
  // Each search starts at the previous match, so the three markers must come in this order. A
  // certificate ahead of the key does no harm: the label may follow any BEGIN, and the END must
  // follow the label.
  size_t begin = text.find("-----BEGIN ");
  if (begin == std::string::npos) return false;
  size_t label = text.find("PRIVATE KEY-----", begin);
  return label != std::string::npos && text.find("-----END ", label) != std::string::npos;
}

std::optional<Error> expand(const char* member, std::string& value) {
  auto expanded = ExpandVariables(value);
  // The error names the member and not its text, which may be a secret.
  if (!expanded) return expanded.error().Wrap(std::string("\"") + member + "\"");
  value = std::move(*expanded);
  return std::nullopt;
}

}  // namespace

std::optional<Error> CheckServerAuth(ServerAuthConfig& auth) {
  if (auth.Type != "client_credentials" && auth.Type != "oauth")
    return Error(auth.Type.empty() ? "\"type\" missing (want \"client_credentials\" or \"oauth\")"
                                   : "unsupported \"type\" (want \"client_credentials\" or \"oauth\")");
  for (auto [member, value] : {std::pair<const char*, std::string*>{"clientId", &auth.ClientID},
                               {"clientSecret", &auth.ClientSecret},
                               {"scope", &auth.Scope},
                               {"privateKeyFile", &auth.PrivateKeyFile}})
    if (auto bad = expand(member, *value)) return bad;
  // A reference, not a copy: the default assigned further down shows through it as well.
  const std::string& method = auth.TokenEndpointAuthMethod;
  if (!method.empty() && !knownMethod(method))
    return Error("unsupported \"tokenEndpointAuthMethod\" (want \"client_secret_basic\", \"client_secret_post\" or "
                 "\"private_key_jwt\")");
  if (!auth.ClientSecret.empty() && auth.ClientID.empty()) return Error("\"clientSecret\" without \"clientId\"");
  if (auth.Type == "oauth") {
    if (method == "private_key_jwt" || !auth.PrivateKeyFile.empty())
      return Error("a private key is only for \"client_credentials\"");
    // "oauth" passes without a client ID; only "client_credentials" requires one.
    return std::nullopt;
  }
  if (auth.ClientID.empty()) return Error("\"clientId\" missing");
  if (method.empty() && !auth.PrivateKeyFile.empty()) auth.TokenEndpointAuthMethod = "private_key_jwt";
  if (auth.TokenEndpointAuthMethod == "private_key_jwt") {
    if (auth.PrivateKeyFile.empty()) return Error("\"private_key_jwt\" needs \"privateKeyFile\"");
    auto pem = ReadInputFile(auth.PrivateKeyFile, kMaxPrivateKeyFileBytes);
    if (!pem) return pem.error().Wrap("failed to read \"privateKeyFile\"");
    if (!looksLikePEMKey(*pem)) return Error("\"privateKeyFile\" holds no PEM private key");
    auth.PrivateKeyPEM = std::move(*pem);
    return std::nullopt;
  }
  if (!auth.PrivateKeyFile.empty()) return Error("\"privateKeyFile\" is only for \"private_key_jwt\"");
  // A secret whose variable is set but empty also ends here, since expansion has already run.
  if (auth.ClientSecret.empty()) return Error("\"clientSecret\" missing (or \"privateKeyFile\" for a signed assertion)");
  return std::nullopt;
}

}  // namespace tev
