/*
 * Keeps OAuth authorizations on disk, in one JSON file per server with an entry for each issuer.
 * Save reads the old file, swaps the entry of the same issuer, writes the whole to a temporary
 * file and renames that over the old one, so a reader sees either the old or the new contents.
 * Load reads the file afresh and picks an entry by issuer, or the one saved last. The store itself
 * holds only the directory, so the files are the sole state.
 */
#include "net/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/input_file.h"
#include "base/json.h"
#include "net/oauth_encoding.h"

namespace tev {
namespace {

std::string systemError(int err) { return std::strerror(err); }

// A file name keeps only these bytes; so no name can hold "/" or "..".
bool plainNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "%" is escaped as well, so two different server names never share an encoded name: "a/b.c"
// becomes "a%2Fb%2Ec".
std::string encodeName(const std::string& server) { return PercentEncode(server, plainNameByte); }

// Gives an empty object for a missing or mistyped member, so readAuthorization can go down several
// levels without checks. The reference points into object, which must outlive it.
const json& member(const json& object, const char* key) {
  static const json kEmpty = json::object();
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : kEmpty;
}

// The key names are the file format: readAuthorization looks for the same ones, so a change here
// must be made there and must still read files already saved.
json writeAuthorization(const StoredAuthorization& a) {
  const AuthServerMetadata& s = a.info.server;
  json server = {{"issuer", s.issuer},
                 {"authorizationEndpoint", s.authorizationEndpoint},
                 {"tokenEndpoint", s.tokenEndpoint},
                 {"registrationEndpoint", s.registrationEndpoint},
                 {"scopesSupported", s.scopesSupported},
                 {"tokenEndpointAuthMethods", s.tokenEndpointAuthMethods},
                 {"codeChallengeMethods", s.codeChallengeMethods},
                 {"clientIDMetadataDocumentSupported", s.clientIDMetadataDocumentSupported},
                 {"defaultEndpoints", s.defaultEndpoints}};
  json info = {{"server", server}, {"resourceParameter", a.info.resourceParameter}, {"scope", a.info.scope}};
  // Written only when there is one, so that reading back gives an unset resource and not an empty
  // one.
  if (a.info.resource) {
    info["resource"] = {{"resource", a.info.resource->resource},
                        {"authorizationServers", a.info.resource->authorizationServers},
                        {"scopesSupported", a.info.resource->scopesSupported}};
  }
  json client = {{"clientID", a.client.clientID},
                 {"clientSecret", a.client.clientSecret},
                 {"authMethod", a.client.authMethod},
                 {"privateKeyPEM", a.client.privateKeyPEM}};
  json tokens = {{"accessToken", a.tokens.accessToken},
                 {"refreshToken", a.tokens.refreshToken},
                 {"scope", a.tokens.scope}};
  if (a.tokens.expiresAt) {
    // Whole seconds since the epoch. The fraction is dropped, so a reloaded token expires up to a
    // second early, not late.
    tokens["expiresAt"] =
        std::chrono::duration_cast<std::chrono::seconds>(a.tokens.expiresAt->time_since_epoch()).count();
  }
  // The issuer is repeated at the top of the entry because Load and Save match entries by it
  // without reading the rest.
  return {{"issuer", s.issuer}, {"info", info}, {"client", client}, {"tokens", tokens}, {"neededScope", a.neededScope}};
}

StoredAuthorization readAuthorization(const json& entry) {
  StoredAuthorization a;
  const json& info = member(entry, "info");
  const json& server = member(info, "server");
  AuthServerMetadata& s = a.info.server;
  s.issuer = StringMember(server, "issuer");
  s.authorizationEndpoint = StringMember(server, "authorizationEndpoint");
  s.tokenEndpoint = StringMember(server, "tokenEndpoint");
  s.registrationEndpoint = StringMember(server, "registrationEndpoint");
  s.scopesSupported = StringsMember(server, "scopesSupported");
  s.tokenEndpointAuthMethods = StringsMember(server, "tokenEndpointAuthMethods");
  s.codeChallengeMethods = StringsMember(server, "codeChallengeMethods");
  s.clientIDMetadataDocumentSupported = server.value("clientIDMetadataDocumentSupported", false);
  s.defaultEndpoints = server.value("defaultEndpoints", false);
  if (auto it = info.find("resource"); it != info.end() && it->is_object()) {
    ProtectedResourceMetadata r;
    r.resource = StringMember(*it, "resource");
    r.authorizationServers = StringsMember(*it, "authorizationServers");
    r.scopesSupported = StringsMember(*it, "scopesSupported");
    a.info.resource = std::move(r);
  }
  a.info.resourceParameter = StringMember(info, "resourceParameter");
  a.info.scope = StringMember(info, "scope");
  const json& client = member(entry, "client");
  a.client.clientID = StringMember(client, "clientID");
  a.client.clientSecret = StringMember(client, "clientSecret");
  a.client.authMethod = StringMember(client, "authMethod");
  a.client.privateKeyPEM = StringMember(client, "privateKeyPEM");
  const json& tokens = member(entry, "tokens");
  a.tokens.accessToken = StringMember(tokens, "accessToken");
  a.tokens.refreshToken = StringMember(tokens, "refreshToken");
  a.tokens.scope = StringMember(tokens, "scope");
  // Without a whole number the expiry stays unset, the same as for a token whose server gave no
  // lifetime.
  if (auto it = tokens.find("expiresAt"); it != tokens.end() && it->is_number_integer()) {
    a.tokens.expiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(it->get<int64_t>()));
  }
  a.neededScope = StringMember(entry, "neededScope");
  return a;
}

// The file's contents; an empty object when there is no file yet. Errors never
// quote the contents: they hold tokens.
Result<json> readFile(const std::string& path) {
  InputFileFault fault;
  auto contents = ReadInputFile(path, kMaxTokenFileBytes, &fault);
  if (!contents) {
    // Only a file that is not there counts as empty. Any other fault, such as a refused
    // permission, stays an error, so Load does not report stored tokens as absent.
    if (fault.step == InputFileFault::Step::kOpen && fault.err == ENOENT) return json::object();
    return contents.error().Wrap(path);
  }
  auto parsed = ParseJSON(*contents);
  if (!parsed || !parsed->is_object()) return Error(path + ": not a token file (its JSON does not read)");
  // Checked here so that Load and Save can loop over the list without testing its type again; a
  // file without the list is accepted.
  auto list = parsed->find("authorizations");
  if (list != parsed->end() && !list->is_array()) return Error(path + ": not a token file (\"authorizations\" is not a list)");
  return std::move(*parsed);
}

Status makeDirectory(const std::string& path) {
  // Makes one level only, open to the owner alone, which is why Save makes directory_ before the
  // "oauth" directory inside it.
  if (::mkdir(path.c_str(), 0700) == 0) return OK();
  // Kept before stat can overwrite errno, so the message names the reason mkdir failed.
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OK();
  return Error("cannot make the directory " + path + ": " + systemError(err));
}

// Closes the descriptor and removes the temporary file unless it was renamed.
class TempFile {
 public:
  // The calls go Open, Write, RenameTo, with Write called once, since it closes the descriptor.
  // Leaving the scope before RenameTo has succeeded removes the file.
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Status Open() {
    // O_EXCL makes an existing name an error, so the file is new and has had mode 0600 since its
    // creation; tokens are never written into a file someone else made. O_CLOEXEC keeps the
    // descriptor from programs started meanwhile.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      kept_ = true;  // nothing of ours to remove
      return Error("cannot create " + path_ + ": " + systemError(errno));
    }
    return OK();
  }
  Status Write(std::string_view data) {
    // A write may take only part of the data, so the loop goes on with the remainder; one
    // interrupted by a signal is tried again.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error("cannot write " + path_ + ": " + systemError(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    // The data must be on disk before the rename. Otherwise a crash could leave the final name on
    // an empty or partial file, with the old tokens gone.
    if (::fsync(fd_) != 0) return Error("cannot write " + path_ + ": " + systemError(errno));
    // Forgotten before the close, so that the destructor cannot close the same number again, even
    // when close reports an error.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error("cannot write " + path_ + ": " + systemError(errno));
    return OK();
  }
  Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Error("cannot replace " + target + ": " + systemError(errno));
    }
    // The temporary name no longer exists after the rename, so the destructor has nothing to
    // unlink.
    kept_ = true;
    return OK();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

std::string randomSuffix() {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The suffix only has to avoid clashes. Should one occur, O_EXCL makes Open fail and no file is
  // overwritten.
  for (int i = 0; i < 12; ++i) out += kDigits[rd() % 36];
  return out;
}

}  // namespace

Result<std::string> StateDirectory() {
  if (const char* units = std::getenv("STATE_DIRECTORY"); units != nullptr && *units != '\0') {
    // systemd may list several directories with colons between them; the first is taken, so
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a". It is used as it stands, while the two bases
    // below get a "tev-agent" directory added. A value that starts with a colon falls through to
    // them.
    std::string first(units, std::strcspn(units, ":"));
    if (!first.empty()) return first;
  }
  // Relative values are to be ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    return std::string(xdg) + "/tev-agent";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/state/tev-agent";
  }
  return Error("no state directory: none of STATE_DIRECTORY, XDG_STATE_HOME (absolute) and HOME is set");
}

TokenStore::TokenStore(std::string directory) : directory_(std::move(directory)) {}

Result<std::string> TokenStore::PathOf(const std::string& server) const {
  if (server.empty()) return Error("a server without a name has no token file");
  std::string name = encodeName(server) + ".json";
  // Measured after encoding, where an escaped byte takes three: a name of ten slashes needs 30
  // bytes and 5 more for ".json".
  if (name.size() > kMaxTokenFileNameBytes) {
    return Error("the server name '" + server.substr(0, 64) + "...' is too long for a token file: its file name " +
                 "would have " + std::to_string(name.size()) + " bytes, over the limit of " +
                 std::to_string(kMaxTokenFileNameBytes));
  }
  return directory_ + "/oauth/" + name;
}

Result<std::optional<StoredAuthorization>> TokenStore::Load(const std::string& server,
                                                           const std::string& issuer) const {
  auto path = PathOf(server);
  if (!path) return path.error();
  auto file = readFile(*path);
  if (!file) return file.error();
  auto list = file->find("authorizations");
  // No file, no list and no matching entry all give an empty optional; errors are kept for a name
  // without a path or a file that does not read.
  if (list == file->end()) return std::optional<StoredAuthorization>();
  // An empty issuer asks for the one saved last, which Save records under "last".
  const std::string wanted = issuer.empty() ? StringMember(*file, "last") : issuer;
  for (const json& entry : *list) {
    if (entry.is_object() && StringMember(entry, "issuer") == wanted) return std::optional(readAuthorization(entry));
  }
  return std::optional<StoredAuthorization>();
}

Status TokenStore::Save(const std::string& server, const StoredAuthorization& authorization) const {
  auto path = PathOf(server);
  if (!path) return path.error();
  if (Status st = makeDirectory(directory_); !st) return st;
  if (Status st = makeDirectory(directory_ + "/oauth"); !st) return st;

  // A file that no longer reads is replaced: saving is how a person repairs it.
  json file = json::object();
  if (auto old = readFile(*path); old && old->contains("authorizations")) file = std::move(*old);
  json list = json::array();
  const std::string& issuer = authorization.info.server.issuer;
  if (auto it = file.find("authorizations"); it != file.end()) {
    for (json& entry : *it) {
      // Leaves out the entry about to be replaced, so the issuer ends up with one entry, and keeps
      // those of the other issuers.
      if (entry.is_object() && StringMember(entry, "issuer") != issuer) list.push_back(std::move(entry));
    }
  }
  list.push_back(writeAuthorization(authorization));
  // Built anew with these three keys, so anything else at the top of the old file is not carried
  // over. "last" always names the issuer just saved.
  json out = {{"server", server}, {"last", issuer}, {"authorizations", std::move(list)}};
  std::string data = WriteJSON(out) + "\n";
  // The same bound readFile reads with, tested before the old file is touched, so a save that is
  // too large leaves the earlier tokens in place.
  if (data.size() > kMaxTokenFileBytes) {
    return Error("cannot save the tokens of '" + server + "': the file would have " + std::to_string(data.size()) +
                 " bytes, over the limit of " + std::to_string(kMaxTokenFileBytes));
  }

  // Beside the file, under a name no server's file can have (an encoded name
  // never starts with a dot), and short enough for the longest one's directory.
  TempFile temp(directory_ + "/oauth/.tmp-" + randomSuffix());
  // A failure in any of the three steps returns with the old file unchanged, and temp's destructor
  // cleans up.
  if (Status st = temp.Open(); !st) return st;
  if (Status st = temp.Write(data); !st) return st;
  if (Status st = temp.RenameTo(*path); !st) return st;
  // The rename itself survives a crash only once the directory is on disk.
  int dir = ::open((directory_ + "/oauth").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open the directory is no error: the new file is already in place, and only its
  // survival of a crash is less certain.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return OK();
}

}  // namespace tev
