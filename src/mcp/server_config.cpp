/*
 * Turns the JSON text that lists MCP servers into an ordered list of server settings. Both entry
 * points go through decodeConfig, which has TreeBuilder build a Node tree and then walks it with
 * decode functions of one common shape, so that decodeField can apply any of them to a member.
 * Faults take two routes: a failed Status rejects the whole file, while a fault stored in an
 * entry's Invalid leaves the other entries usable. Variable names must be collected before values
 * are expanded, because expansion removes the ${NAME} text they are read from.
 */
#include "mcp/server_config.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "net/http.h"
#include "net/url.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/input_file.h"
#include "base/json.h"

namespace tev {
namespace {

// The file parsed into a tree that keeps members in file order and keeps
// duplicate names, both of which a plain json object would lose.
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string str;
  double number = 0;  // of a number; 1 or 0 for a bool
  std::vector<Node> elements;  // of an array, or the member values of an object
  std::vector<std::string> names;  // of an object's members, beside their values
};

const char* kindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "bool";
    case Node::Kind::Number: return "number";
    case Node::Kind::String: return "string";
    case Node::Kind::Array: return "array";
    case Node::Kind::Object: return "object";
  }
  return "value";
}

// Only the first levels can hold anything the configuration reads (servers ->
// entry -> args/env -> strings); containers deeper than that keep their kind
// but not their contents, so a deeply nested ignored member costs nothing.
constexpr size_t kKeptDepth = 4;

// Takes the parser's events in document order. While skipped_ is above 0 the parser is inside an
// ignored container, and keys and scalars are dropped. A callback that returns false stops the
// parse, with the reason left in error.
class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  Node root;
  std::string error;

  bool null() override { return scalar(Node::Kind::Null); }
  bool boolean(bool v) override { return numeric(v ? 1 : 0, Node::Kind::Bool); }
  bool number_integer(number_integer_t v) override { return numeric(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return numeric(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return numeric(v); }
  bool string(string_t& val) override {
    if (skipped_ > 0) return true;
    Node n;
    n.kind = Node::Kind::String;
    n.str = std::move(val);
    place(std::move(n));
    return true;
  }
  // JSON text has no binary values; the interface requires the override all the same.
  bool binary(binary_t&) override { return scalar(Node::Kind::Null); }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool key(string_t& val) override {
    // The name waits here until place() stores it beside the value that follows.
    if (skipped_ == 0) key_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The parser's message quotes the last token it read, which can be very long, so it is cut.
    error = CutText(ex.what(), kMaxQuotedBytes);
    return false;
  }

 private:
  // Bools and numbers share this path and the number field. Integers beyond 2^53 lose precision as
  // doubles, which does not matter for "timeout", the one number the configuration reads.
  bool numeric(double v, Node::Kind k = Node::Kind::Number) {
    if (skipped_ > 0) return true;
    Node n;
    n.kind = k;
    n.number = v;
    place(std::move(n));
    return true;
  }
  bool scalar(Node::Kind k) {
    if (skipped_ > 0) return true;
    Node n;
    n.kind = k;
    place(std::move(n));
    return true;
  }
  bool open(Node::Kind k) {
    // Counted for ignored containers too, so the nesting bound holds for the whole text and not
    // only for the part that is kept.
    if (++depth_ > kMaxJSONDepth) {
      error = "exceeds maximum nesting depth " + std::to_string(kMaxJSONDepth);
      return false;
    }
    if (skipped_ > 0) {
      skipped_++;
      return true;
    }
    Node n;
    n.kind = k;
    // The root, "mcpServers", an entry and its "args" find 0, 1, 2 and 3 containers on the stack
    // and are kept; a container inside "args" finds 4 and is not.
    bool keep = stack_.size() < kKeptDepth;
    // Placed even when its contents will be ignored, so that its kind can still be reported:
    // "args": [["x"]] fails as an array where a string is wanted.
    Node* placed = place(std::move(n));
    if (keep) {
      stack_.push_back(placed);
    } else {
      skipped_ = 1;
    }
    return true;
  }
  // Mirrors open(): an ignored container only lowers skipped_, because it was never pushed on the
  // stack.
  bool close() {
    depth_--;
    if (skipped_ > 0) {
      skipped_--;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  // Pointers on the stack stay valid: only the innermost open container grows.
  Node* place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* top = stack_.back();
    // Names and elements grow together, so names[i] always belongs to elements[i]; the decoders
    // index both with one counter.
    if (top->kind == Node::Kind::Object) top->names.push_back(std::move(key_));
    // Growing the vector may move earlier siblings, but those are closed by now and no longer on
    // the stack.
    top->elements.push_back(std::move(n));
    return &top->elements.back();
  }

  // The kept containers that are still open, outermost first.
  std::vector<Node*> stack_;
  std::string key_;
  // How many ignored containers are open; back at 0, the next value belongs to the top of the
  // stack again.
  int skipped_ = 0;
  int depth_ = 0;
};

// Reports the kind that was found and never the value, which may be a credential.
Error wrongKind(const Node& n, const std::string& where, const char* want) {
  return Error(std::string("cannot unmarshal ") + kindName(n.kind) + " into " + where + " (want " + want + ")");
}

// Every member whose name matches field without regard to case, each checked by
// the caller; the one that counts is the last exact match, else the last other.
struct Candidates {
  std::vector<const Node*> all;
  const Node* winner = nullptr;
};

// For the field "url", an object with "url" and then "URL" yields both as candidates and "url" as
// the winner, although it comes first. The pointers lead into obj, which must outlive the result.
Candidates findMember(const Node& obj, std::string_view field) {
  Candidates c;
  const Node* exact = nullptr;
  const Node* folded = nullptr;
  for (size_t i = 0; i < obj.names.size(); i++) {
    const std::string& name = obj.names[i];
    const Node& value = obj.elements[i];
    if (name == field) {
      exact = &value;
    } else if (EqualFoldASCII(name, field)) {
      folded = &value;
    } else {
      continue;
    }
    c.all.push_back(&value);
  }
  c.winner = exact ? exact : folded;
  return c;
}

Status decodeString(const Node& n, const std::string& where, std::string& out) {
  // Null reads as an empty string. Inside "args" it still takes a place: ["a", null] gives two
  // arguments, the second one empty.
  if (n.kind == Node::Kind::Null) {
    out.clear();
    return OK();
  }
  if (n.kind != Node::Kind::String) return wrongKind(n, where, "string");
  out = n.str;
  return OK();
}

Status decodeArgs(const Node& n, const std::string& where, std::vector<std::string>& out) {
  out.clear();
  if (n.kind == Node::Kind::Null) return OK();
  if (n.kind != Node::Kind::Array) return wrongKind(n, where, "array of strings");
  out.reserve(n.elements.size());
  for (size_t i = 0; i < n.elements.size(); i++) {
    std::string arg;
    Status st = decodeString(n.elements[i], where + "[" + std::to_string(i) + "]", arg);
    if (!st) return st;
    out.push_back(std::move(arg));
  }
  return OK();
}

Status decodeEnv(const Node& n, const std::string& where, std::map<std::string, std::string>& out) {
  out.clear();
  if (n.kind == Node::Kind::Null) return OK();
  if (n.kind != Node::Kind::Object) return wrongKind(n, where, "object of strings");
  for (size_t i = 0; i < n.names.size(); i++) {
    const std::string& name = n.names[i];
    const Node& value = n.elements[i];
    std::string text;
    Status st = decodeString(value, where + "[" + JSONString(name) + "]", text);
    if (!st) return st;
    // A repeated name keeps its last value, though every earlier one had to decode as well. Names
    // are compared exactly here, unlike the configuration's own members.
    out[name] = std::move(text);
  }
  return OK();
}

// Decodes every candidate (a wrong kind in any of them spoils the file) and
// keeps the winner's value.
template <typename T, typename Fn>
Status decodeField(const Node& obj, std::string_view field, const std::string& where, T& out, Fn decode) {
  Candidates c = findMember(obj, field);
  for (const Node* n : c.all) {
    // Each candidate decodes into a fresh value, so a losing one leaves no trace in out. Without
    // any candidate out keeps what the caller put there, which is how defaults survive.
    T value{};
    Status st = decode(*n, where + "." + std::string(field), value);
    if (!st) return st;
    if (n == c.winner) out = std::move(value);
  }
  return OK();
}

bool isVariableName(std::string_view name) {
  // A_1 is a name; 1A, A-B and the empty string are not. The casts matter because the character
  // functions are undefined for a negative char.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// What makes a remote entry unusable. Nothing here quotes a header value or
// the URL, since either may hold a credential.
std::optional<Error> checkRemote(MCPServerConfig& server) {
  if (server.URL.empty()) return std::nullopt;
  if (!server.Command.empty())
    return Error("both \"command\" and \"url\" given: an entry is either a command or a remote server");
  auto url = ParseURL(server.URL);
  if (!url) return Error("\"url\" is not a valid URL");
  std::string scheme = url->scheme;
  // Only the copy is lowered: "HTTPS" is accepted, and an error still quotes the scheme as the
  // file spells it.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return Error("unsupported \"url\" scheme " + JSONString(url->scheme) + " (want http or https)");
  if (!server.Type.empty() && server.Type != "http" && server.Type != "sse")
    return Error("unsupported \"type\" " + JSONString(server.Type) + " (want \"http\" or \"sse\")");
  // Values are replaced one by one, so a failure leaves the earlier headers expanded and the later
  // ones as written; the entry is marked unusable in that case.
  for (auto& [name, value] : server.Headers) {
    if (name.empty() || HoldsControlCharacter(name)) return Error("header name " + JSONString(name) + " is not valid");
    auto expanded = ExpandVariables(value);
    if (!expanded) return expanded.error().Wrap("header " + JSONString(name));
    // Tested after expansion, because a variable's value can bring in a line break that would end
    // the header early.
    if (HoldsControlCharacter(*expanded)) return Error("header " + JSONString(name) + ": value holds a control character");
    value = std::move(*expanded);
  }
  return std::nullopt;
}

Status decodeNumber(const Node& n, const std::string& where, std::optional<double>& out) {
  // Absent and null both leave the optional empty, so the caller can tell "not given" from a given
  // 0.
  out.reset();
  if (n.kind == Node::Kind::Null) return OK();
  if (n.kind != Node::Kind::Number) return wrongKind(n, where, "number");
  out = n.number;
  return OK();
}

Status decodeBool(const Node& n, const std::string& where, std::optional<bool>& out) {
  out.reset();
  if (n.kind == Node::Kind::Null) return OK();
  if (n.kind != Node::Kind::Bool) return wrongKind(n, where, "bool");
  out = n.number != 0;
  return OK();
}

// A time-out out of range makes the entry unusable, not the file.
std::optional<Error> checkTimeout(std::optional<double> seconds, MCPServerConfig& server) {
  if (!seconds) return std::nullopt;
  // Written as a negated range so that a value that compares false with everything, such as NaN,
  // is refused too.
  if (!(*seconds > 0 && *seconds <= kMaxServerTimeoutSeconds))
    return Error("\"timeout\" must be more than 0 and at most " +
                 std::to_string(static_cast<int64_t>(kMaxServerTimeoutSeconds)) + " seconds, not " +
                 FormatNumber(*seconds));
  // The upper bound of 86400 seconds is 8.64e13 nanoseconds, well within 64 bits; 1.5 seconds
  // becomes 1500000000.
  server.Timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));
  return std::nullopt;
}

// A child's "env" takes variables as headers do, with the same bound and
// errors; values are assigned only once every one expanded.
std::optional<Error> expandEnv(MCPServerConfig& server) {
  // A remote entry starts no child, so its "env" stays unexpanded and an unset variable there is
  // no fault.
  if (server.IsRemote()) return std::nullopt;
  std::map<std::string, std::string> expanded;
  for (const auto& [name, value] : server.Env) {
    auto v = ExpandVariables(value);
    if (!v) return v.error().Wrap("env " + JSONString(name));
    expanded.emplace(name, std::move(*v));
  }
  server.Env = std::move(expanded);
  return std::nullopt;
}

// Must see the values as written: once "Bearer ${NAME}" is expanded, the name is gone. Repeats are
// kept here and merged in decodeServers.
std::vector<std::string> headerVariables(const MCPServerConfig& server) {
  std::vector<std::string> out;
  for (const auto& [name, value] : server.Headers)
    for (std::string& v : VariablesIn(value)) out.push_back(std::move(v));
  if (server.Auth) {
    const ServerAuthConfig& a = *server.Auth;
    for (const std::string* value : {&a.ClientID, &a.ClientSecret, &a.Scope, &a.PrivateKeyFile})
      for (std::string& v : VariablesIn(*value)) out.push_back(std::move(v));
  }
  return out;
}

// "auth" as written; a member of the wrong kind makes the entry unusable
// rather than the file, as the rest of the member's faults do.
struct RawAuth {
  // At most one of the two is set; neither is when "auth" is absent or null.
  std::optional<ServerAuthConfig> auth;
  std::optional<Error> invalid;
};

// Returns OK in every case and keeps the fault in out.invalid. decodeField therefore goes on to
// the other candidates, and a fault in one that does not win is dropped with it.
Status decodeAuth(const Node& n, const std::string& where, RawAuth& out) {
  out = RawAuth{};
  if (n.kind == Node::Kind::Null) return OK();
  if (n.kind != Node::Kind::Object) {
    out.invalid = wrongKind(n, where, "object");
    return OK();
  }
  ServerAuthConfig a;
  Status st = decodeField(n, "type", where, a.Type, decodeString);
  if (st) st = decodeField(n, "clientId", where, a.ClientID, decodeString);
  if (st) st = decodeField(n, "clientSecret", where, a.ClientSecret, decodeString);
  if (st) st = decodeField(n, "scope", where, a.Scope, decodeString);
  if (st) st = decodeField(n, "tokenEndpointAuthMethod", where, a.TokenEndpointAuthMethod, decodeString);
  if (st) st = decodeField(n, "privateKeyFile", where, a.PrivateKeyFile, decodeString);
  // The first member that fails skips the decoding of the rest, so st holds that member's error.
  if (!st) {
    out.invalid = st.error();
    return OK();
  }
  out.auth = std::move(a);
  return OK();
}

// Works on raw.auth, where CheckServerAuth puts the expanded values and the key; decodeServer
// moves it into the entry only if no check failed.
std::optional<Error> checkAuth(RawAuth& raw, MCPServerConfig& server) {
  if (raw.invalid) return raw.invalid;
  if (!raw.auth) return std::nullopt;
  if (!server.IsRemote()) return Error("\"auth\" is only for a remote server (an entry with \"url\")");
  if (auto bad = CheckServerAuth(*raw.auth)) return bad->Wrap("\"auth\"");
  return std::nullopt;
}

// First decodes every member, where a wrong kind outside "auth" fails the file, then runs the
// checks, whose faults only mark this entry. A null entry gives the defaults and skips the checks.
Status decodeServer(const Node& n, const std::string& where, MCPServerConfig& out) {
  out = MCPServerConfig{};
  if (n.kind == Node::Kind::Null) return OK();
  if (n.kind != Node::Kind::Object) return wrongKind(n, where, "object");
  Status st = decodeField(n, "command", where, out.Command, decodeString);
  if (st) st = decodeField(n, "args", where, out.Args, decodeArgs);
  if (st) st = decodeField(n, "env", where, out.Env, decodeEnv);
  std::optional<bool> inheritEnv;
  if (st) st = decodeField(n, "inheritEnv", where, inheritEnv, decodeBool);
  if (st) out.InheritEnv = inheritEnv.value_or(false);
  if (st) st = decodeField(n, "url", where, out.URL, decodeString);
  if (st) st = decodeField(n, "type", where, out.Type, decodeString);
  if (st) st = decodeField(n, "headers", where, out.Headers, decodeEnv);
  std::optional<double> timeout;
  if (st) st = decodeField(n, "timeout", where, timeout, decodeNumber);
  RawAuth auth;
  if (st) st = decodeField(n, "auth", where, auth, decodeAuth);
  // Named before expansion, so that a bad entry's variables stay withheld too.
  if (st && auth.auth) out.Auth = auth.auth;
  // Reads the headers and the unexpanded copy of "auth" stored just above, so this has to come
  // before checkRemote replaces the header values.
  if (st) out.SecretVariables = headerVariables(out);
  std::optional<bool> restart;
  if (st) st = decodeField(n, "restart", where, restart, decodeBool);
  // An optional is used because the default is true: a plain bool could not tell an absent or null
  // "restart" from false.
  if (st) out.Restart = restart.value_or(true);
  if (st) out.Invalid = checkRemote(out);
  // Each check runs only if the earlier ones passed, so Invalid holds the first fault. checkAuth
  // comes last, which means a key file is read only for an entry that is otherwise usable.
  if (st && !out.Invalid) out.Invalid = checkTimeout(timeout, out);
  if (st && !out.Invalid) out.Invalid = expandEnv(out);
  if (st && !out.Invalid) out.Invalid = checkAuth(auth, out);
  // Replaces the unexpanded copy with the checked one, or removes it when the entry is unusable.
  if (st) out.Auth = out.Invalid ? std::nullopt : std::move(auth.auth);
  return st;
}

using ServerList = std::vector<std::pair<std::string, MCPServerConfig>>;

Status decodeServers(const Node& n, const std::string& where, ServerList& out) {
  out.clear();
  if (n.kind == Node::Kind::Null) return OK();
  if (n.kind != Node::Kind::Object) return wrongKind(n, where, "object");
  // Maps each name to its position in out.
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < n.names.size(); i++) {
    const std::string& name = n.names[i];
    const Node& entry = n.elements[i];
    MCPServerConfig server;
    Status st = decodeServer(entry, where + "[" + JSONString(name) + "]", server);
    if (!st) return st;
    // Entries a, b, a give the order a, b, with a holding only the settings of its second entry;
    // the two are not merged.
    auto [it, fresh] = index.emplace(name, out.size());
    if (fresh) {
      out.emplace_back(name, std::move(server));
    } else {
      out[it->second].second = std::move(server);
    }
  }
  // Every server gets the union, since a variable used in one remote's header must be withheld
  // from the children of all the others. The set also removes repeats.
  std::set<std::string> secrets;
  for (const auto& [name, server] : out) secrets.insert(server.SecretVariables.begin(), server.SecretVariables.end());
  for (auto& [name, server] : out) server.SecretVariables.assign(secrets.begin(), secrets.end());
  return OK();
}

Result<MCPConfig> decodeConfig(std::string_view text) {
  // The JSON reader would skip a byte order mark silently; the file format forbids one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return Error("invalid character at offset 0: byte order mark at the start of the file");
  // text may become a view into this string, so it has to live until parsing ends.
  std::string repaired;
  if (RepairJSONText(text, repaired)) text = repaired;
  TreeBuilder tree;
  bool parsed = false;
  try {
    // The last argument makes anything after the top-level value an error.
    parsed = json::sax_parse(text.begin(), text.end(), &tree, nlohmann::detail::input_format_t::json, true);
  } catch (const json::exception& e) {
    return Error(CutText(e.what(), kMaxQuotedBytes));
  }
  if (!parsed) return Error(tree.error.empty() ? "invalid JSON" : tree.error);

  MCPConfig config;
  const Node& root = tree.root;
  if (root.kind == Node::Kind::Null) return config;
  if (root.kind != Node::Kind::Object) return wrongKind(root, "the configuration", "object");
  Status st = decodeField(root, "mcpServers", "", config.MCPServers,
                          [](const Node& n, const std::string& where, ServerList& out) {
                            // The root's path is empty, so decodeField builds ".mcpServers";
                            // dropping the dot gives errors a path such as
                            // mcpServers["x"].args[0].
                            return decodeServers(n, where.substr(1), out);
                          });
  if (!st) return st.error();
  // An empty object gives no warning, and neither does "mcpServers": null, which counts as
  // present. Only the names of ignored members are listed, not their values.
  if (findMember(root, "mcpServers").all.empty() && !root.names.empty()) {
    std::string ignored;
    for (const std::string& name : root.names) {
      if (!ignored.empty()) ignored += ", ";
      ignored += JSONString(name);
    }
    config.Warnings.push_back("has no \"mcpServers\" member, so no external MCP servers will start; ignored: " +
                              ignored);
  }
  return config;
}

std::string systemError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

Result<std::string> readFile(const std::string& path) {
  InputFileFault fault;
  auto data = ReadInputFile(path, kMaxInputFileBytes, &fault);
  if (data) return data;
  switch (fault.step) {
    case InputFileFault::Step::kOpen: return Error(systemError("open", path, fault.err));
    case InputFileFault::Step::kRead: return Error(systemError("read", path, fault.err));
    // Other faults are described by the reader's own error, so only the path is added.
    default: return data.error().Wrap(path);
  }
}

}  // namespace

Result<MCPConfig> LoadMCPConfig(const std::string& path) {
  if (path.empty()) return MCPConfig{};
  struct stat st;
  // Only a missing file is a mere warning. When stat fails for another reason, the read below is
  // still tried and reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    MCPConfig none;
    none.Warnings.push_back("MCP config file " + path + " does not exist, so no external MCP servers will start");
    return none;
  }
  auto data = readFile(path);
  if (!data) return data.error().Wrap("failed to read MCP config file");
  auto config = decodeConfig(*data);
  if (!config) return config.error().Wrap("failed to parse MCP config file");
  // decodeConfig's warnings start with a verb, so this prefix completes the sentence.
  for (std::string& warning : config->Warnings) warning = "MCP config file " + path + " " + warning;
  return config;
}

Result<MCPConfig> ParseMCPConfig(std::string_view text) { return decodeConfig(text); }

namespace {

// Hands each piece of value to literal, and the name of each ${NAME} to
// variable; a "${...}" that holds no variable name is literal text. Stops at
// the first false either returns.
template <typename Literal, typename Variable>
bool scanVariables(std::string_view value, Literal literal, Variable variable) {
  // Start of the text not yet handed over. "a${X}b" gives literal "a", variable X and literal "b".
  size_t i = 0;
  while (i < value.size()) {
    size_t open = value.find("${", i);
    if (open == std::string_view::npos) break;
    size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) break;
    std::string_view name = value.substr(open + 2, close - open - 2);
    if (!literal(value.substr(i, open - i))) return false;
    // The name ends at the first closing brace: "${A${B}}" yields "A${B", which is no name, so the
    // whole text passes through as literal and B is not replaced.
    if (!(isVariableName(name) ? variable(name) : literal(value.substr(open, close + 1 - open)))) return false;
    i = close + 1;
  }
  return literal(value.substr(i));
}

}  // namespace

// A variable's value is appended as it is and not scanned again, so a ${NAME} inside it stays
// literal.
Result<std::string> ExpandVariables(std::string_view value, size_t limit) {
  std::string out;
  std::optional<Error> failed;
  auto append = [&](std::string_view part) {
    // Tested before appending, so out never grows past limit; a result of exactly limit bytes is
    // accepted.
    if (out.size() + part.size() > limit) {
      failed = Error("value exceeds " + std::to_string(limit) + " bytes");
      return false;
    }
    out.append(part);
    return true;
  };
  bool done = scanVariables(value, append, [&](std::string_view name) {
    // getenv needs a terminated string, which a view into the middle of value is not. A variable
    // that is set but empty is replaced by nothing.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) {
      failed = Error("environment variable " + std::string(name) + " is not set");
      return false;
    }
    return append(v);
  });
  // Both callbacks set failed before they return false, so it holds an error whenever the scan
  // stopped early.
  if (!done) return *failed;
  return out;
}

// Uses the same scan as ExpandVariables, so the two cannot disagree on what counts as a variable.
// It does not look at the environment, and a repeated name is listed each time.
std::vector<std::string> VariablesIn(std::string_view value) {
  std::vector<std::string> names;
  scanVariables(
      value, [](std::string_view) { return true; },
      [&](std::string_view name) {
        names.emplace_back(name);
        return true;
      });
  return names;
}

}  // namespace tev
