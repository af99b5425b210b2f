/*
 * Parses a document, picks one operation, checks it against the platform schema and answers it
 * from the in-memory store as JSON. Run drives the steps in a fixed order: variables are coerced
 * first, because the checks on arguments read their values; then the selections are validated; and
 * the resolvers start only if no error was recorded. During execution a resolver yields plain JSON
 * objects that carry raw ids, and those objects become the source for the fields selected beneath
 * them. Errors from these steps gather in one shared list, which Run puts into the result.
 */
#include "executor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace tev::sandbox {
namespace {

using graphql::Field;
using graphql::Operation;
using graphql::OperationType;
using graphql::TypeRef;
using graphql::Value;
using graphql::VariableDefinition;

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The keys double as schema field names, because resolve falls back to looking a field up by name
// in this object. Renaming a key here makes the field of that name come out as null.
Json UserSource(const User& u) { return Json{{"id", u.id}, {"email", u.email}, {"name", u.name}}; }

// Besides the plain fields it carries the ids of related records (statusId, createdById,
// assigneeId, serviceId). The resolver for Task reads these to load the status, users and service
// only when a query selects them.
Json TaskSource(const Task& t) {
  // An unset optional becomes an explicit null, so the key is present in every task object.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"id", t.id},
              {"title", t.title},
              {"content", t.content},
              {"priority", t.priority},
              {"dueDate", opt(t.dueDate)},
              {"createdAt", t.createdAt},
              {"statusId", t.statusId},
              {"createdById", t.createdById},
              {"assigneeId", opt(t.assigneeId)},
              {"serviceId", opt(t.serviceId)}};
}

Json NoteSource(const Note& n) {
  return Json{{"id", n.id},           {"title", n.title},   {"content", n.content},
              {"createdAt", n.createdAt}, {"userId", n.userId}, {"serviceId", n.serviceId}};
}

// receiverIds stays a list of ids here; resolve turns it into user objects when the receivers
// field is selected.
Json MessageSource(const Message& m) {
  return Json{{"id", m.id},
              {"content", m.content},
              {"sentAt", m.sentAt},
              {"senderId", m.senderId},
              {"receiverIds", m.receiverIds}};
}

// Missing, null and non-string members all give an empty string, so callers that must tell absence
// apart use OptStr instead.
std::string Str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absent and null look the same in the result. A caller that needs to separate them has to test
// the key itself first, as updateTask does for assigneeId and dueDate.
std::optional<std::string> OptStr(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts floats without a fractional part, since JSON clients may write a whole number as 3.0: 3
// and 3.0 pass, 3.5 does not. The finite check is needed because the floor of infinity equals
// infinity.
bool IsIntegral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Whether a variable of type var may stand where loc is expected.
bool Compatible(const TypeRef& var, const TypeRef& loc, bool varHasDefault) {
  // A nullable variable may fill a non-null position only if it has a default. It can still hold
  // an explicit null at run time, which coerceLiteral checks separately. The non-null mark is then
  // stripped from both sides to compare what lies beneath.
  if (loc.nonNull) {
    if (!var.nonNull && !varHasDefault) return false;
    return Compatible(var.Nullable(), loc.Nullable(), false);
  }
  // A stricter variable fits a looser position, so Int! may be used where Int is expected.
  if (var.nonNull) return Compatible(var.Nullable(), loc, false);
  if (loc.IsList() != var.IsList()) return false;
  // Item types follow the same rule, with no default to help them: [Int!] fits [Int] because Int!
  // fits Int, but [Int] does not fit [Int!].
  if (loc.IsList()) return Compatible(*var.item, *loc.item, false);
  return var.name == loc.name;
}

// Holds the state of a single run. The definitions, variables and errors are not reset between
// runs, so one instance serves one call of Run.
class Executor {
 public:
  // The store and the context are kept by reference and must outlive the executor; Execute ensures
  // this by using it within one expression.
  Executor(StoreData& data, const ExecContext& ctx) : data_(data), ctx_(ctx), schema_(Schema::Platform()) {}

  ExecResult Run(std::string_view document, const Json& variables, const std::string& operationName) {
    ExecResult r;
    // The parsed document has to stay alive until Run returns, since op and the entries of defs_
    // point into it.
    auto doc = graphql::Parse(document);
    if (!doc) return failed(doc.error());
    const Operation* op = selectOperation(doc.value(), operationName);
    if (!op) return failed(pendingError_);
    if (op->type == OperationType::Subscription)
      return failed("Subscriptions are not supported; subscribe to the MCP resources for changes instead");
    // These checks come before any variable or field is looked at, so a document sent to the wrong
    // tool gets this hint rather than a list of field errors.
    if (ctx_.accept == Accept::QueryOnly && op->type != OperationType::Query)
      return failed("The query tool runs queries only; use the mutate tool for a mutation");
    if (ctx_.accept == Accept::MutationOnly && op->type != OperationType::Mutation)
      return failed("The mutate tool runs mutations only; use the query tool to read data");
    if (!variables.is_null() && !variables.is_object())
      return failed("Variables must be a JSON object, not " + std::string(variables.type_name()));
    // Null variables count as an empty object, so the coercion can look names up without a special
    // case.
    coerceVariables(*op, variables.is_null() ? Json::object() : variables);
    const TypeDef& root = op->type == OperationType::Query ? schema_.Query() : schema_.Mutation();
    // Skipped after a variable error, because a variable that failed has no entry in vars_ and
    // would set off misleading follow-up errors for the arguments that use it.
    if (errors_.empty()) validate(root, op->selections, true);
    // Anything wrong up to here ends the request before a resolver has run, so a rejected mutation
    // has changed nothing. The body then has no "data" member at all, unlike a failure during
    // execution.
    if (!errors_.empty()) {
      r.body = Json{{"errors", errors_}};
      r.hasErrors = true;
      r.unauthorized = unauthorized_;
      return r;
    }
    Json path = Json::array();
    // The root has no parent object, so its source is null; the root resolvers work from the
    // arguments alone.
    auto data = executeFields(root, Json(nullptr), op->selections, path);
    // An empty result means a null travelled up through non-null fields to the root, which makes
    // the whole "data" null. Errors and partial data can appear side by side.
    r.body = Json{{"data", data ? *data : Json(nullptr)}};
    if (!errors_.empty()) r.body["errors"] = errors_;
    r.hasErrors = !errors_.empty();
    r.unauthorized = unauthorized_;
    return r;
  }

 private:
  // For failures that stop the run before errors_ comes into use; it builds a complete result with
  // a single message.
  ExecResult failed(const std::string& message) {
    ExecResult r;
    r.body = Json{{"errors", Json::array({Json{{"message", message}}})}};
    r.hasErrors = true;
    return r;
  }

  // The path is copied into the entry, because callers go on changing the same path array
  // afterwards. It is left out when it is absent or empty, as for an error at the root level.
  void error(const std::string& message, const Json* path = nullptr) {
    Json e{{"message", message}};
    if (path && !path->empty()) e["path"] = *path;
    errors_.push_back(std::move(e));
  }

  // Returns a pointer into doc, or nullptr with the reason in pendingError_, which Run then
  // reports.
  const Operation* selectOperation(const graphql::Document& doc, const std::string& name) {
    if (!name.empty()) {
      for (const auto& op : doc.operations)
        if (op.name == name) return &op;
      pendingError_ = "Unknown operation named " + Quote(name) + ".";
      return nullptr;
    }
    // Without a name the choice must be unambiguous, so a document with two operations is refused
    // instead of running the first.
    if (doc.operations.size() > 1) {
      pendingError_ = "The document holds several operations; send one, or name the one to run.";
      return nullptr;
    }
    // The list cannot be empty here, since the parser refuses a document without an operation.
    return &doc.operations.front();
  }

  // --- variables ---

  void coerceVariables(const Operation& op, const Json& given) {
    for (const auto& def : op.variables) {
      std::string name = "$" + def.name;
      // The first definition of a name is kept. Skipping the repeat also prevents its type from
      // replacing the one that later uses are checked against.
      if (defs_.count(def.name)) {
        error("There can be only one variable named " + Quote(name) + ".");
        continue;
      }
      // Recorded before the type is checked, so a use of this variable finds its definition even
      // when the definition turns out to be faulty.
      defs_[def.name] = &def;
      const TypeDef* t = schema_.Type(def.type.NamedType());
      if (!t) {
        error("Unknown type " + Quote(def.type.NamedType()) + " of variable " + Quote(name) + ".");
        continue;
      }
      if (!t->IsInput() || t->loginOnly) {
        error("Variable " + Quote(name) + " cannot be non-input type " + Quote(def.type.ToString()) + ".");
        continue;
      }
      // Three cases are kept apart: a value gives an entry in vars_, an explicit null gives an
      // entry holding null, and a variable left out without a default gives no entry. Arguments
      // and input objects rely on the missing entry to leave their own member out.
      auto it = given.find(def.name);
      if (it == given.end()) {
        if (def.defaultValue) {
          // Defaults are literals from the document, so they take the literal path. The parser has
          // already refused variables inside them, so the order of the definitions does not
          // matter.
          auto v = coerceLiteral(*def.defaultValue, def.type);
          if (!v) error("Variable " + Quote(name) + " has an invalid default value: " + v.error());
          else vars_[def.name] = v.value();
        } else if (def.type.nonNull) {
          error("Variable " + Quote(name) + " of required type " + Quote(def.type.ToString()) + " was not provided.");
        }
        continue;
      }
      auto v = coerceJson(*it, def.type);
      if (!v) error("Variable " + Quote(name) + " got an invalid value: " + v.error());
      else vars_[def.name] = v.value();
    }
  }

  // Converts a value from the request's variables to the form the resolvers expect, going down
  // through lists and input objects. A failure deep inside is prefixed on the way out, which gives
  // messages such as "in field ...: at index 2: ...".
  Outcome<Json> coerceJson(const Json& v, const TypeRef& t) {
    if (v.is_null()) {
      if (t.nonNull) return Failure{"expected a value of type " + Quote(t.ToString()) + ", found null"};
      return Json(nullptr);
    }
    if (t.IsList()) {
      Json out = Json::array();
      // A single value given for a list type is wrapped, once per list level: 5 for [[Int]]
      // becomes [5] in the inner call and [[5]] in the outer one. A null was handled above and is
      // not wrapped.
      if (!v.is_array()) {
        auto one = coerceJson(v, *t.item);
        if (!one) return one;
        out.push_back(one.value());
        return out;
      }
      for (size_t i = 0; i < v.size(); i++) {
        auto item = coerceJson(v[i], *t.item);
        if (!item) return Failure{"at index " + std::to_string(i) + ": " + item.error()};
        out.push_back(item.value());
      }
      return out;
    }
    const TypeDef* named = schema_.Type(t.name);
    const std::string shown = Dump(v);
    if (t.name == "ID") {
      if (v.is_string()) return v;
      // Ids are handled as strings, so a numeric id is rewritten: 7 and 7.0 both become "7" and
      // compare equal to the stored text.
      if (IsIntegral(v)) return Json(std::to_string(static_cast<long long>(v.get<double>())));
      return Failure{"ID cannot represent " + shown};
    }
    if (t.name == "String") {
      if (v.is_string()) return v;
      return Failure{"String cannot represent a non-string value: " + shown};
    }
    if (t.name == "Int") {
      // Whole floats are stored as integers, so 3.0 becomes 3. Anything beyond 32 bits is refused;
      // 2147483647 passes and 2147483648 does not.
      if (IsIntegral(v)) {
        double d = v.get<double>();
        if (d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())
          return Json(static_cast<int64_t>(d));
      }
      return Failure{"Int cannot represent " + shown};
    }
    if (t.name == "Float") {
      // Integers are widened, so a Float argument holds a double whichever way the client wrote
      // it.
      if (v.is_number()) return Json(v.get<double>());
      return Failure{"Float cannot represent " + shown};
    }
    if (t.name == "Boolean") {
      if (v.is_boolean()) return v;
      return Failure{"Boolean cannot represent " + shown};
    }
    if (named && named->kind == TypeKind::Enum) {
      if (v.is_string() && std::count(named->values.begin(), named->values.end(), v.get<std::string>()))
        return v;
      return Failure{"Value " + shown + " does not exist in " + Quote(named->name) + " enum"};
    }
    if (named && named->kind == TypeKind::InputObject) {
      if (!v.is_object()) return Failure{"expected an object of type " + Quote(named->name) + ", found " + shown};
      Json out = Json::object();
      // Unknown keys are looked for first, because the loop below walks the schema's fields and
      // would silently pass over a misspelled one.
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!named->Field(it.key()))
          return Failure{"field " + Quote(it.key()) + " is not defined by type " + Quote(named->name)};
      for (const auto& f : named->fields) {
        auto it = v.find(f.name);
        // An omitted optional field stays omitted rather than becoming null. updateTask depends on
        // this to tell "leave alone" from "clear".
        if (it == v.end()) {
          if (f.type.nonNull)
            return Failure{"field " + Quote(named->name + "." + f.name) + " of required type " +
                           Quote(f.type.ToString()) + " was not provided"};
          continue;
        }
        auto item = coerceJson(*it, f.type);
        if (!item) return Failure{"in field " + Quote(f.name) + ": " + item.error()};
        out[f.name] = item.value();
      }
      return out;
    }
    return Failure{"unknown type " + Quote(t.ToString())};
  }

  // --- literals ---

  Outcome<Json> coerceLiteral(const Value& v, const TypeRef& t) {
    // The variable's value was already coerced to its declared type, so it is enough to check that
    // this type fits the position. The value itself is then used as it is.
    if (v.kind == Value::Kind::Variable) {
      auto def = defs_.find(v.text);
      if (def == defs_.end()) return Failure{"variable " + Quote("$" + v.text) + " is not defined"};
      if (!Compatible(def->second->type, t, def->second->defaultValue.has_value()))
        return Failure{"variable " + Quote("$" + v.text) + " of type " + Quote(def->second->type.ToString()) +
                       " cannot be used where " + Quote(t.ToString()) + " is expected"};
      auto it = vars_.find(v.text);
      // A nullable variable with a default is accepted for a non-null position by Compatible, yet
      // the client may have sent null for it. That case is caught here, during validation, when
      // the values are known.
      if (it == vars_.end() || it->second.is_null()) {
        if (t.nonNull) return Failure{"variable " + Quote("$" + v.text) + " must not be null here"};
        return Json(nullptr);
      }
      return it->second;
    }
    if (v.kind == Value::Kind::Null) {
      if (t.nonNull) return Failure{"expected a value of type " + Quote(t.ToString()) + ", found null"};
      return Json(nullptr);
    }
    if (t.IsList()) {
      Json out = Json::array();
      // Same wrapping of a single value as for variables. A variable does not reach this point, so
      // one declared Int cannot fill a list position; Compatible refuses it above.
      if (v.kind != Value::Kind::List) {
        auto one = coerceLiteral(v, *t.item);
        if (!one) return one;
        out.push_back(one.value());
        return out;
      }
      for (size_t i = 0; i < v.list.size(); i++) {
        auto item = coerceLiteral(v.list[i], *t.item);
        if (!item) return Failure{"at index " + std::to_string(i) + ": " + item.error()};
        out.push_back(item.value());
      }
      return out;
    }
    const TypeDef* named = schema_.Type(t.name);
    const std::string shown = graphql::Print(v);
    if (t.name == "ID") {
      // An integer literal keeps its digits as written, so id: 7 and id: "7" mean the same record.
      if (v.kind == Value::Kind::String || v.kind == Value::Kind::Int) return Json(v.text);
      return Failure{"ID cannot represent a non-string, non-integer value: " + shown};
    }
    if (t.name == "String") {
      if (v.kind == Value::Kind::String) return Json(v.text);
      return Failure{"String cannot represent a non-string value: " + shown};
    }
    if (t.name == "Int" || t.name == "Float") {
      // An integer literal may stand for a Float, but 1.0 is refused for an Int. Variables are
      // more lenient here, since JSON does not separate 1 from 1.0 as clearly as the document's
      // tokens do.
      bool isInt = v.kind == Value::Kind::Int;
      if (!isInt && !(t.name == "Float" && v.kind == Value::Kind::Float))
        return Failure{t.name + " cannot represent a non-numeric value: " + shown};
      // The lexer's number grammar matches that of JSON, so the JSON parser can convert the text.
      auto parsed = ParseJson(v.text);
      if (!parsed || !parsed->is_number()) return Failure{t.name + " cannot represent " + shown};
      if (t.name == "Float") return Json(parsed->get<double>());
      // The integer test comes first, so a literal too long for 64 bits, which the parser returns
      // as a float, is refused before the range is compared. 3000000000 is still an integer and
      // fails on the range.
      if (!parsed->is_number_integer() || parsed->get<double>() < std::numeric_limits<int32_t>::min() ||
          parsed->get<double>() > std::numeric_limits<int32_t>::max())
        return Failure{"Int cannot represent a value outside 32 bits: " + shown};
      return Json(parsed->get<int64_t>());
    }
    if (t.name == "Boolean") {
      if (v.kind == Value::Kind::Boolean) return Json(v.boolean);
      return Failure{"Boolean cannot represent a non-boolean value: " + shown};
    }
    if (named && named->kind == TypeKind::Enum) {
      // An enum literal is a bare name; the same word in quotes is refused here, although in JSON
      // variables an enum value does arrive as a string.
      if (v.kind == Value::Kind::Enum && std::count(named->values.begin(), named->values.end(), v.text))
        return Json(v.text);
      return Failure{"Value " + shown + " does not exist in " + Quote(named->name) + " enum (one of " +
                     Dump(Json(named->values)) + ")"};
    }
    if (named && named->kind == TypeKind::InputObject) {
      if (v.kind != Value::Kind::Object)
        return Failure{"expected an object of type " + Quote(named->name) + ", found " + shown};
      Json out = Json::object();
      for (const auto& [key, item] : v.object) {
        const FieldDef* f = named->Field(key);
        if (!f) return Failure{"field " + Quote(key) + " is not defined by type " + Quote(named->name)};
        // The parser keeps repeated keys in order, so duplicates have to be caught here before the
        // second would overwrite the first.
        if (out.contains(key)) return Failure{"there can be only one input field named " + Quote(key)};
        auto c = coerceLiteral(item, f->type);
        if (!c) return Failure{"in field " + Quote(key) + ": " + c.error()};
        // A variable that was left out leaves the member out too.
        if (item.kind == Value::Kind::Variable && !vars_.count(item.text)) continue;
        out[key] = c.value();
      }
      // Runs after the loop, when it is known which members were really set.
      for (const auto& f : named->fields)
        if (f.type.nonNull && !out.contains(f.name))
          return Failure{"field " + Quote(named->name + "." + f.name) + " of required type " +
                         Quote(f.type.ToString()) + " was not provided"};
      return out;
    }
    return Failure{"unknown type " + Quote(t.ToString())};
  }

  // Turns the arguments of one field into a JSON object keyed by argument name. It runs twice for
  // a field: validation uses it to find errors and discards the object, and execution passes the
  // object to the resolver.
  Outcome<Json> coerceArguments(const TypeDef& type, const FieldDef& def, const Field& f) {
    Json args = Json::object();
    for (const auto& a : f.arguments) {
      const ArgDef* ad = def.Arg(a.name);
      if (!ad) {
        std::string known;
        for (const auto& x : def.args) known += (known.empty() ? "" : ", ") + x.name;
        return Failure{"Unknown argument " + Quote(a.name) + " on field " + Quote(type.name + "." + def.name) +
                       (known.empty() ? " (it takes none)." : " (it takes: " + known + ").")};
      }
      // Looks at the arguments stored so far, so the repeat is reported at its second occurrence.
      if (args.contains(a.name)) return Failure{"There can be only one argument named " + Quote(a.name) + "."};
      auto v = coerceLiteral(a.value, ad->type);
      if (!v)
        return Failure{"Argument " + Quote(a.name) + " of field " + Quote(type.name + "." + def.name) +
                       " has an invalid value: " + v.error()};
      // The value was still coerced above, so a type mismatch is reported even for a variable that
      // was not sent. Leaving the argument out lets a filter treat it as not given.
      if (a.value.kind == Value::Kind::Variable && !vars_.count(a.value.text)) continue;
      args[a.name] = v.value();
    }
    for (const auto& ad : def.args)
      if (ad.type.nonNull && !args.contains(ad.name))
        return Failure{"Field " + Quote(def.name) + " argument " + Quote(ad.name) + " of type " +
                       Quote(ad.type.ToString()) + " is required, but it was not provided."};
    return args;
  }

  // --- selections ---

  static std::string argumentKey(const Field& f) {
    std::vector<std::string> parts;
    for (const auto& a : f.arguments) parts.push_back(a.name + ":" + graphql::Print(a.value));
    std::sort(parts.begin(), parts.end());
    std::string key;
    for (const auto& p : parts) key += p + ",";
    return key;
  }

  // Fields under one response key become one field whose selections are joined.
  std::vector<Field> collect(const std::vector<Field>& selections, bool report, const Json& path) {
    // For example, two selections of task(id: "1"), one asking for id and one for title, become a
    // single field that asks for both, placed where the first one stood. Only this level is
    // merged; repeats among the joined subfields are merged when collect runs on them in turn.
    std::vector<Field> out;
    // Stores positions rather than pointers, because out may move its elements as it grows.
    std::map<std::string, size_t> index;
    for (const auto& f : selections) {
      auto it = index.find(f.ResponseKey());
      if (it == index.end()) {
        index[f.ResponseKey()] = out.size();
        out.push_back(f);
        continue;
      }
      Field& first = out[it->second];
      // Two different fields cannot share one key in the answer. Validation passes report as true
      // and stops the request on such a conflict, so execution, which passes false, does not meet
      // one.
      if (first.name != f.name || argumentKey(first) != argumentKey(f)) {
        if (report)
          error("Fields " + Quote(f.ResponseKey()) + " conflict because they select different fields or arguments; " +
                    "use different aliases to fetch both.",
                &path);
        continue;
      }
      first.selections.insert(first.selections.end(), f.selections.begin(), f.selections.end());
    }
    return out;
  }

  void validate(const TypeDef& type, const std::vector<Field>& selections, bool root) {
    Json path = Json::array();
    validateFields(type, selections, root, path);
  }

  void validateFields(const TypeDef& type, const std::vector<Field>& selections, bool root, Json& path) {
    // Validation works on the merged fields, just as execution does, so a field written twice is
    // checked once with all its subfields.
    for (const auto& f : collect(selections, true, path)) {
      path.push_back(f.ResponseKey());
      validateField(type, f, root, path);
      // The array has no way to pop its last element, so it is erased by index. Push and erase
      // must stay paired, since the same path is shared by the whole walk.
      path.erase(path.size() - 1);
    }
  }

  void validateField(const TypeDef& type, const Field& f, bool root, Json& path) {
    std::string at = " (line " + std::to_string(f.line) + ", column " + std::to_string(f.column) + ")";
    // Handled apart because the schema lists no such field; it is allowed on every object type,
    // the roots included.
    if (f.name == "__typename") {
      if (!f.arguments.empty() || !f.selections.empty()) error("Field \"__typename\" takes no arguments or selections" + at);
      return;
    }
    const FieldDef* def = type.Field(f.name);
    // On the tool surface a login-only field gets the same answer as an unknown one, and the list
    // of known fields leaves it out, so the message does not reveal it.
    if (!def || (def->loginOnly && ctx_.surface != Surface::Endpoint)) {
      std::string known;
      for (const auto& x : type.fields)
        if (!x.loginOnly || ctx_.surface == Surface::Endpoint) known += (known.empty() ? "" : ", ") + x.name;
      error("Cannot query field " + Quote(f.name) + " on type " + Quote(type.name) + at + ". Its fields are: " + known);
      return;
    }
    // Asked for root fields only, since whatever lies below is reached through them. Login-only
    // fields are exempt, because a caller needs them to obtain a token in the first place.
    if (root && ctx_.surface == Surface::Endpoint && !def->loginOnly && !ctx_.viewerId) {
      unauthorized_ = true;
      error("Authentication required for " + Quote(f.name) + ": send \"Authorization: Bearer <token>\" from login");
      return;
    }
    auto args = coerceArguments(type, *def, f);
    // Validation continues with the subfields after an argument error, so one answer can list
    // several problems.
    if (!args) error(args.error() + at);
    const TypeDef* named = schema_.Type(def->type.NamedType());
    // Object types must be narrowed down to subfields and other types must have none; execution
    // relies on this and does not check it again.
    if (named && named->kind == TypeKind::Object) {
      if (f.selections.empty()) {
        error("Field " + Quote(f.name) + " of type " + Quote(def->type.ToString()) +
              " must have a selection of subfields, as in " + Quote(f.name + " { id }") + at);
        return;
      }
      validateFields(*named, f.selections, false, path);
    } else if (!f.selections.empty()) {
      error("Field " + Quote(f.name) + " must not have a selection since type " + Quote(def->type.ToString()) +
            " has no subfields" + at);
    }
  }

  // --- execution ---

  std::optional<Json> executeFields(const TypeDef& type, const Json& source, const std::vector<Field>& selections,
                                    Json& path) {
    // Fields run one after another in document order, so in a mutation each field has finished
    // before the next one starts.
    Json out = Json::object();
    for (const auto& f : collect(selections, false, path)) {
      if (f.name == "__typename") {
        out[f.ResponseKey()] = type.name;
        continue;
      }
      // Validation has already rejected unknown fields, which is why the pointer is used without a
      // check.
      const FieldDef* def = type.Field(f.name);
      path.push_back(f.ResponseKey());
      auto args = coerceArguments(type, *def, f);
      Outcome<Json> value = args ? resolve(type, *def, source, args.value()) : Outcome<Json>(Failure{args.error()});
      // Remembered so that completeValue does not add a second error about the null that stands in
      // for the failed value.
      bool reported = !value.ok();
      // A refused login answers with the bare message, as login clients expect.
      if (reported) error(value.error(), def->loginOnly ? nullptr : &path);
      // A failure goes on as null, and the field's type decides what that means: a nullable field
      // shows null, a non-null one takes the object around it down as well.
      auto completed = completeValue(def->type, value ? value.value() : Json(nullptr), type, f, path, reported);
      path.erase(path.size() - 1);
      // The path has been restored by now, so the caller can go on with it. The remaining fields
      // of this object are not run.
      if (!completed) return std::nullopt;
      out[f.ResponseKey()] = std::move(*completed);
    }
    return out;
  }

  // nullopt: a null reached a non-null position, so the parent becomes null.
  std::optional<Json> completeValue(const TypeRef& t, const Json& v, const TypeDef& parent, const Field& f, Json& path,
                                    bool reported) {
    if (v.is_null()) {
      if (t.nonNull) {
        if (!reported) error("Cannot return null for non-nullable field " + parent.name + "." + f.name + ".", &path);
        return std::nullopt;
      }
      return Json(nullptr);
    }
    if (t.IsList()) {
      // Take [T!] with one null item: the item call records an error and returns nullopt, so the
      // whole list becomes null. With [T!]! the list may not be null either, and nullopt goes on
      // to the parent. With [T] the null simply stays in its place.
      Json out = Json::array();
      for (size_t i = 0; i < v.size(); i++) {
        // The position in the list becomes part of the path, as in ["tasks", 1, "title"].
        path.push_back(i);
        auto item = completeValue(*t.item, v[i], parent, f, path, false);
        path.erase(path.size() - 1);
        if (!item) return t.nonNull ? std::nullopt : std::optional<Json>(Json(nullptr));
        out.push_back(std::move(*item));
      }
      return out;
    }
    const TypeDef* named = schema_.Type(t.name);
    if (named && named->kind == TypeKind::Object) {
      // The resolved object becomes the source for its own subfields, which leads back into
      // executeFields one level down.
      auto r = executeFields(*named, v, f.selections, path);
      if (!r) return t.nonNull ? std::nullopt : std::optional<Json>(Json(nullptr));
      return r;
    }
    return v;
  }

  // An id that matches no user gives null instead of an error; completeValue then judges whether
  // the field may be null.
  Json userOrNull(const std::string& id) {
    const User* u = data_.FindUser(id);
    return u ? UserSource(*u) : Json(nullptr);
  }

  // Shared by the list queries: filter in store order, then reverse, then cut. The reversal must
  // come before the limit: of a, b, c with DESC and limit 2, this gives c, b, the last two
  // entries. Cutting first would give b, a.
  template <typename T, typename Pred, typename Src>
  Outcome<Json> list(const std::vector<T>& items, const Json& args, Pred keep, Src source) {
    Json out = Json::array();
    for (const auto& x : items)
      if (keep(x)) out.push_back(source(x));
    if (Str(args, "order") == "DESC") std::reverse(out.begin(), out.end());
    if (auto it = args.find("limit"); it != args.end() && it->is_number_integer()) {
      int64_t n = it->get<int64_t>();
      if (n < 0) return Failure{"limit must not be negative"};
      // A limit of 0 gives an empty list, and one at or above the size leaves the list as it is.
      if (static_cast<size_t>(n) < out.size()) out.erase(out.begin() + n, out.end());
    }
    return out;
  }

  // A filter that was omitted or sent as null lets every record through.
  static bool matches(const Json& args, const char* key, const std::string& value) {
    auto want = OptStr(args, key);
    return !want || *want == value;
  }
  // For fields that may be unset: a record without a value passes only when no filter is given.
  static bool matches(const Json& args, const char* key, const std::optional<std::string>& value) {
    auto want = OptStr(args, key);
    return !want || (value && *want == *value);
  }

  // Produces the raw value of one field, before its type is applied. Root fields go to the query
  // or mutation resolver, relations are looked up through the id kept in the source object, and
  // everything else is read from the source by name.
  Outcome<Json> resolve(const TypeDef& type, const FieldDef& def, const Json& src, const Json& args) {
    const std::string& n = def.name;
    if (type.name == "Query") return resolveQuery(n, args);
    if (type.name == "Mutation") return resolveMutation(n, args);
    if (type.name == "Task") {
      if (n == "status") {
        const TaskStatus* s = data_.FindStatus(Str(src, "statusId"));
        return s ? Json{{"id", s->id}, {"label", s->label}} : Json(nullptr);
      }
      if (n == "createdBy") return userOrNull(Str(src, "createdById"));
      if (n == "assignee") return userOrNull(Str(src, "assigneeId"));
      if (n == "service") return serviceOrNull(Str(src, "serviceId"));
    }
    if (type.name == "Note") {
      if (n == "user") return userOrNull(Str(src, "userId"));
      if (n == "service") return serviceOrNull(Str(src, "serviceId"));
    }
    if (type.name == "Message") {
      if (n == "sender") return userOrNull(Str(src, "senderId"));
      if (n == "receivers") {
        Json out = Json::array();
        // An id without a matching user leaves a null in the list, so the positions still line up
        // with the ids.
        for (const auto& id : src.value("receiverIds", Json::array()))
          if (id.is_string()) out.push_back(userOrNull(id.get<std::string>()));
        return out;
      }
    }
    if (type.name == "AuthPayload" && n == "user") return userOrNull(Str(src, "userId"));
    auto it = src.find(n);
    // A key that is missing from the source reads as null.
    return it == src.end() ? Json(nullptr) : *it;
  }

  Json serviceOrNull(const std::string& id) {
    const Service* s = data_.FindService(id);
    return s ? Json{{"id", s->id}, {"name", s->name}} : Json(nullptr);
  }

  Outcome<Json> resolveQuery(const std::string& n, const Json& args) {
    const std::string id = Str(args, "id");
    if (n == "tasks")
      return list(
          data_.tasks, args,
          [&](const Task& t) {
            return matches(args, "statusId", t.statusId) && matches(args, "assigneeId", t.assigneeId) &&
                   matches(args, "createdById", t.createdById) && matches(args, "serviceId", t.serviceId);
          },
          TaskSource);
    if (n == "task") {
      const Task* t = data_.FindTask(id);
      return t ? TaskSource(*t) : Json(nullptr);
    }
    if (n == "notes")
      return list(
          data_.notes, args,
          [&](const Note& x) { return matches(args, "userId", x.userId) && matches(args, "serviceId", x.serviceId); },
          NoteSource);
    if (n == "note") {
      const Note* x = data_.FindNote(id);
      return x ? NoteSource(*x) : Json(nullptr);
    }
    if (n == "messages")
      return list(
          data_.messages, args,
          [&](const Message& m) {
            auto receiver = OptStr(args, "receiverId");
            return matches(args, "senderId", m.senderId) &&
                   (!receiver || std::count(m.receiverIds.begin(), m.receiverIds.end(), *receiver));
          },
          MessageSource);
    if (n == "users") return list(data_.users, args, [](const User&) { return true; }, UserSource);
    if (n == "user") return userOrNull(id);
    if (n == "me") {
      // Reachable when the context names no viewer; on the endpoint surface validation has already
      // refused that.
      if (!ctx_.viewerId) return Failure{"no user is logged in"};
      return userOrNull(*ctx_.viewerId);
    }
    if (n == "services")
      return list(data_.services, args, [](const Service&) { return true; },
                  [](const Service& s) { return Json{{"id", s.id}, {"name", s.name}}; });
    if (n == "taskStatuses")
      return list(data_.statuses, args, [](const TaskStatus&) { return true; },
                  [](const TaskStatus& s) { return Json{{"id", s.id}, {"label", s.label}}; });
    // Reached when the schema declares a root field that this chain does not handle, so a new
    // query needs a branch here as well as its definition.
    return Failure{"field " + Quote(n) + " has no resolver"};
  }

  Outcome<Json> resolveMutation(const std::string& n, const Json& args) {
    const Json input = args.value("input", Json::object());
    if (n == "createTask") {
      // The members are filled by position, so their order must follow the declaration of NewTask.
      // Optional ones go through OptStr to keep "not given" distinct from an empty text.
      NewTask in{Str(input, "title"),     Str(input, "content"),    Str(input, "createdById"),
                 Str(input, "priority"),  OptStr(input, "assigneeId"), OptStr(input, "statusId"),
                 OptStr(input, "dueDate"), OptStr(input, "serviceId")};
      auto t = data_.CreateTask(in);
      if (!t) return Failure{"createTask: " + t.error()};
      return TaskSource(t.value());
    }
    if (n == "updateTask") {
      TaskPatch patch;
      // These fields can be changed but not cleared: a missing key leaves the patch member alone
      // and a null is refused. The input was coerced already, so a value that is not null is
      // expected to be a string.
      for (const char* key : {"title", "content", "priority", "statusId", "serviceId"}) {
        auto it = input.find(key);
        if (it == input.end()) continue;
        if (it->is_null()) return Failure{std::string("updateTask: ") + key + " cannot be cleared"};
        std::string v = it->get<std::string>();
        if (std::string(key) == "title") patch.title = v;
        else if (std::string(key) == "content") patch.content = v;
        else if (std::string(key) == "priority") patch.priority = v;
        else if (std::string(key) == "statusId") patch.statusId = v;
        else patch.serviceId = v;
      }
      // Unlike the fields above, these two accept null. The member is assigned only if the key is
      // present, and an explicit null arrives as nullopt.
      if (input.contains("assigneeId")) patch.assigneeId = OptStr(input, "assigneeId");
      if (input.contains("dueDate")) patch.dueDate = OptStr(input, "dueDate");
      auto t = data_.UpdateTask(Str(args, "id"), patch);
      if (!t) return Failure{"updateTask: " + t.error()};
      return TaskSource(t.value());
    }
    if (n == "deleteTask") {
      auto t = data_.DeleteTask(Str(args, "id"));
      if (!t) return Failure{"deleteTask: " + t.error()};
      return Json(true);
    }
    if (n == "createNote") {
      auto note = data_.CreateNote(
          {Str(input, "title"), Str(input, "content"), Str(input, "userId"), Str(input, "serviceId")});
      if (!note) return Failure{"createNote: " + note.error()};
      return NoteSource(note.value());
    }
    if (n == "createMessage") {
      if (!ctx_.viewerId) return Failure{"createMessage: no user is logged in to send it"};
      // The sender is the logged-in user from the context and is not read from the input.
      NewMessage in{Str(input, "content"), *ctx_.viewerId, {}};
      for (const auto& r : input.value("receivers", Json::array()))
        if (r.is_string()) in.receiverIds.push_back(r.get<std::string>());
      auto m = data_.CreateMessage(in);
      if (!m) return Failure{"createMessage: " + m.error()};
      return MessageSource(m.value());
    }
    if (n == "login") {
      std::optional<LoginGrant> grant;
      // Without a login callback no grant can be made, so the attempt fails in the same way as a
      // wrong password.
      if (ctx_.login) grant = ctx_.login(Str(args, "email"), Str(args, "password"));
      if (!grant) {
        unauthorized_ = true;
        return Failure{"invalid email or password"};
      }
      // userId is there for the user field of AuthPayload, which resolve looks up through it;
      // token is read by name.
      return Json{{"token", grant->token}, {"userId", grant->userId}};
    }
    return Failure{"field " + Quote(n) + " has no resolver"};
  }

  StoreData& data_;
  const ExecContext& ctx_;
  const Schema& schema_;
  // Points into the parsed document that Run holds. Later uses of a variable are checked against
  // the type stored here.
  std::map<std::string, const VariableDefinition*> defs_;
  // Coerced values. A missing entry means the variable was not provided and has no default,
  // whereas a null entry means null was sent or is the default.
  std::map<std::string, Json> vars_;
  Json errors_ = Json::array();
  std::string pendingError_;
  // Set by a refused login or by a missing viewer, and copied into the result next to the error
  // messages.
  bool unauthorized_ = false;
};

}  // namespace

ExecResult Execute(StoreData& data, std::string_view document, const Json& variables,
                   const std::string& operationName, const ExecContext& context) {
  // Each call builds a fresh executor, so nothing from one request reaches the next except what it
  // changed in the store.
  try {
    return Executor(data, context).Run(document, variables, operationName);
  } catch (const std::exception& e) {
    // A defect of ours must not take the server down with it.
    ExecResult r;
    // The same shape as an ordinary failure, so callers need no separate handling for an
    // exception.
    r.body = Json{{"errors", Json::array({Json{{"message", std::string("internal error: ") + e.what()}}})}};
    r.hasErrors = true;
    return r;
  }
}

}  // namespace tev::sandbox
