/*
 * Holds the platform's GraphQL schema as a table and renders parts of it as JSON for
 * introspection. Small builders turn GraphQL type text into definitions, so the constructor reads
 * like a schema listing. Fields refer to other types by name and Type looks the name up when
 * needed, so a type can be used before its own entry. Overview lists the operations and types, and
 * DescribeType expands one type. Both hide entries marked loginOnly, while the lookups Type and
 * Field still find them.
 */
#include "schema.h"

namespace tev::sandbox {
namespace {

// Parses GraphQL notation, where "!" means not null: "[Task!]!" is a list that is itself not null
// and holds no nulls. A text that fails to parse gives a type whose name contains the bad text, so
// the mistake shows up where the name is printed or looked up instead of stopping the program.
graphql::TypeRef T(const char* text) {
  auto t = graphql::ParseType(text);
  if (t.ok()) return t.value();
  // Only reachable through a typo in the table below, which the tests read back.
  graphql::TypeRef bad;
  bad.name = std::string("<invalid type ") + text + ">";
  return bad;
}

FieldDef F(const char* name, const char* type, const char* description, std::vector<ArgDef> args = {}) {
  return FieldDef{name, T(type), std::move(args), description};
}

ArgDef A(const char* name, const char* type, const char* description = "") { return ArgDef{name, T(type), description}; }

TypeDef Object(const char* name, const char* description, std::vector<FieldDef> fields) {
  TypeDef t;
  t.name = name;
  t.kind = TypeKind::Object;
  t.description = description;
  t.fields = std::move(fields);
  return t;
}

// Input members are stored as fields like those of an object, so Field and FieldList work for
// both; only the kind differs.
TypeDef Input(const char* name, const char* description, std::vector<FieldDef> fields) {
  TypeDef t = Object(name, description, std::move(fields));
  t.kind = TypeKind::InputObject;
  return t;
}

// Does not set kind, so scalars depend on the value TypeDef starts with.
TypeDef Scalar(const char* name, const char* description) {
  TypeDef t;
  t.name = name;
  t.description = description;
  return t;
}

// Empty descriptions and argument lists are left out rather than written as empty values: F("id",
// "ID!", "") comes out with just a name and a type.
Json FieldJson(const FieldDef& f, bool withArgs) {
  Json j{{"name", f.name}, {"type", f.type.ToString()}};
  if (withArgs && !f.args.empty()) {
    Json args = Json::array();
    for (const auto& a : f.args) {
      Json arg{{"name", a.name}, {"type", a.type.ToString()}};
      if (!a.description.empty()) arg["description"] = a.description;
      args.push_back(arg);
    }
    j["args"] = args;
  }
  if (!f.description.empty()) j["description"] = f.description;
  return j;
}

// This filter is what keeps the login field out of the mutations that Overview and DescribeType
// show.
Json FieldList(const TypeDef& t, bool withArgs) {
  Json out = Json::array();
  for (const auto& f : t.fields)
    if (!f.loginOnly) out.push_back(FieldJson(f, withArgs));
  return out;
}

}  // namespace

// Names are compared exactly, capitals included, and null means there is no such argument. The
// pointer leads into args, so it is valid only as long as this FieldDef is and its args are not
// changed.
const ArgDef* FieldDef::Arg(const std::string& n) const {
  for (const auto& a : args)
    if (a.name == n) return &a;
  return nullptr;
}

// Returns loginOnly fields too, so login can be resolved although it is not listed. Callers must
// check for null.
const FieldDef* TypeDef::Field(const std::string& n) const {
  for (const auto& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

// There is no default case, so a compiler can warn when a new kind is not handled; the return
// after the switch covers a value outside the enum.
const char* KindName(TypeKind kind) {
  switch (kind) {
    case TypeKind::Scalar: return "SCALAR";
    case TypeKind::Object: return "OBJECT";
    case TypeKind::InputObject: return "INPUT_OBJECT";
    case TypeKind::Enum: return "ENUM";
  }
  return "";
}

// A local static is built on first use, and the language makes other threads wait until that is
// done, so request handlers may call this at the same time. It lives until the program ends, and
// so do the pointers handed out by Type.
const Schema& Schema::Platform() {
  static const Schema schema;
  return schema;
}

// The order of the push_back calls is the order in which clients see the types, in Overview as
// well as in DescribeType's error. Every type named in a field needs an entry here, or Type
// returns null for it. Names and types are plain text, so a misspelled type name is not caught
// when compiling.
Schema::Schema() {
  const char* order = "Sort order by creation time (default ASC)";
  const char* limit = "At most this many items";
  types_.push_back(Object(
      "Query", "Read operations (the query tool)",
      {F("tasks", "[Task!]!", "All tasks, optionally filtered",
         {A("statusId", "ID"), A("assigneeId", "ID"), A("createdById", "ID"), A("serviceId", "ID"),
          A("order", "SortOrder", order), A("limit", "Int", limit)}),
       F("task", "Task", "One task by id, or null", {A("id", "ID!")}),
       F("notes", "[Note!]!", "All notes, optionally filtered",
         {A("userId", "ID"), A("serviceId", "ID"), A("order", "SortOrder", order), A("limit", "Int", limit)}),
       F("note", "Note", "One note by id, or null", {A("id", "ID!")}),
       F("messages", "[Message!]!", "All messages, optionally filtered",
         {A("senderId", "ID"), A("receiverId", "ID"), A("order", "SortOrder", order), A("limit", "Int", limit)}),
       F("users", "[User!]!", "Every user of the platform"),
       F("user", "User", "One user by id, or null", {A("id", "ID!")}),
       F("me", "User!", "The user you are logged in as"),
       F("services", "[Service!]!", "Every service (tasks and notes belong to one)"),
       F("taskStatuses", "[TaskStatus!]!", "The statuses a task can have")}));
  // Kept in a variable because login is added afterwards: its loginOnly mark has to be set on the
  // field itself, which F has no parameter for.
  TypeDef mutation = Object(
      "Mutation", "Write operations (the mutate tool)",
      {F("createTask", "Task", "Creates a task", {A("input", "NewTask!")}),
       F("updateTask", "Task", "Changes the given members of a task", {A("id", "ID!"), A("input", "UpdateTaskInput!")}),
       F("deleteTask", "Boolean", "Deletes a task; true when it was deleted", {A("id", "ID!")}),
       F("createNote", "Note", "Creates a note", {A("input", "NewNote!")}),
       F("createMessage", "Message", "Sends a message from you to the receivers", {A("input", "NewMessage!")})});
  FieldDef login = F("login", "AuthPayload!", "Exchanges credentials for a bearer token",
                     {A("email", "String!"), A("password", "String!")});
  // Hides login from introspection while leaving it in the table, where Field("login") still finds
  // it.
  login.loginOnly = true;
  mutation.fields.push_back(login);
  types_.push_back(std::move(mutation));

  // status, createdBy, assignee and service are objects, so a query must select members inside
  // them, while the inputs below name the same things by id. assignee and service have no "!", so
  // a task without them is still a valid answer.
  types_.push_back(Object("Task", "A unit of work; it belongs to a service",
                          {F("id", "ID!", ""), F("title", "String!", ""), F("content", "String!", ""),
                           F("priority", "String!", "low, medium, high or urgent by convention"),
                           F("dueDate", "String", "A date such as 2025-06-30, or null"),
                           F("createdAt", "String!", "ISO 8601 time, UTC"), F("status", "TaskStatus!", ""),
                           F("createdBy", "User!", ""), F("assignee", "User", "Null when unassigned"),
                           F("service", "Service", "")}));
  types_.push_back(Object("Note", "A piece of documentation written by a user",
                          {F("id", "ID!", ""), F("title", "String!", ""), F("content", "String!", ""),
                           F("createdAt", "String!", "ISO 8601 time, UTC"), F("user", "User!", "The author"),
                           F("service", "Service", "")}));
  types_.push_back(Object("Message", "A message from one user to others",
                          {F("id", "ID!", ""), F("content", "String!", ""), F("sentAt", "String!", "ISO 8601 time, UTC"),
                           F("sender", "User!", ""), F("receivers", "[User!]!", "")}));
  types_.push_back(Object("User", "A member of the team",
                          {F("id", "ID!", ""), F("email", "String!", ""), F("name", "String!", "")}));
  types_.push_back(Object("Service", "A product or system the team works on", {F("id", "ID!", ""), F("name", "String!", "")}));
  types_.push_back(Object("TaskStatus", "A stage of a task's life", {F("id", "ID!", ""), F("label", "String!", "")}));
  TypeDef auth = Object("AuthPayload", "The answer to a login", {F("token", "String!", ""), F("user", "User!", "")});
  // Hidden together with the login field, the only one that returns this type; otherwise
  // introspection would show a type that nothing listed leads to.
  auth.loginOnly = true;
  types_.push_back(std::move(auth));

  // Members with "!" must be given; the others may be left out. The defaults are only described
  // here: the table holds no default values, so the code that creates the task has to apply them.
  types_.push_back(Input("NewTask", "Input of createTask",
                         {F("title", "String!", ""), F("content", "String!", ""),
                          F("createdById", "ID!", "Your own user id"), F("priority", "String!", "low, medium, high or urgent"),
                          F("assigneeId", "ID", ""), F("statusId", "ID", "Default: the first status (todo)"),
                          F("dueDate", "String", ""), F("serviceId", "ID", "Default: the first service")}));
  // No member is required, since this input is a partial change. Leaving a member out differs from
  // sending null: without assigneeId the assignee stays, with null the task is unassigned. Code
  // that reads this input has to keep the two apart.
  types_.push_back(Input("UpdateTaskInput", "Input of updateTask; members left out stay as they are",
                         {F("title", "String", ""), F("content", "String", ""), F("priority", "String", ""),
                          F("assigneeId", "ID", "null unassigns"), F("statusId", "ID", ""),
                          F("dueDate", "String", "null clears"), F("serviceId", "ID", "")}));
  // Unlike NewTask, a note must name its service. The scripted model's createNote mutation
  // supplies all four members, so a new required member here has to be added there too.
  types_.push_back(Input("NewNote", "Input of createNote",
                         {F("title", "String!", ""), F("content", "String!", ""), F("userId", "ID!", "Your own user id"),
                          F("serviceId", "ID!", "")}));
  // There is no member for the sender, as the message is sent by the user who is logged in.
  types_.push_back(Input("NewMessage", "Input of createMessage",
                         {F("content", "String!", ""), F("receivers", "[ID!]!", "User ids")}));

  // Built by hand because the helpers above fill in fields, while an enum has values instead.
  TypeDef sort;
  sort.name = "SortOrder";
  sort.kind = TypeKind::Enum;
  sort.description = "Order of a list by creation time";
  sort.values = {"ASC", "DESC"};
  types_.push_back(std::move(sort));

  // The built-in scalars are listed as well, so that Type finds every name used in a field and
  // DescribeType("ID") gives an answer instead of an unknown type error.
  types_.push_back(Scalar("ID", "An identifier such as task-1; written as a string"));
  types_.push_back(Scalar("String", "UTF-8 text"));
  types_.push_back(Scalar("Int", "A signed 32-bit integer"));
  types_.push_back(Scalar("Float", "A double-precision number"));
  types_.push_back(Scalar("Boolean", "true or false"));
}

// Also returns types marked loginOnly, so a caller that shows the result to a client has to check
// that flag, as DescribeType does.
const TypeDef* Schema::Type(const std::string& name) const {
  for (const auto& t : types_)
    if (t.name == name) return &t;
  return nullptr;
}

// Query and Mutation are left out of "types" because their fields, arguments included, are given
// in full under "queries" and "mutations". The other types appear with a name, kind and
// description only, which keeps this first answer short; the hint tells the client how to get the
// fields.
Json Schema::Overview() const {
  Json types = Json::array();
  for (const auto& t : types_)
    if (!t.loginOnly && t.name != "Query" && t.name != "Mutation")
      types.push_back(Json{{"name", t.name}, {"kind", KindName(t.kind)}, {"description", t.description}});
  return Json{{"queryType", "Query"},
              {"mutationType", "Mutation"},
              {"queries", FieldList(Query(), true)},
              {"mutations", FieldList(Mutation(), true)},
              {"types", types},
              {"hint", "Call introspect with typeName (for example \"NewTask\") for one type's fields."}};
}

// A hidden type gets the same error as a name that does not exist, and the list of known types
// omits it too. Query and Mutation can be described here, although Overview does not list them
// among its types.
Outcome<Json> Schema::DescribeType(const std::string& name) const {
  const TypeDef* t = Type(name);
  if (!t || t->loginOnly) {
    std::string known;
    for (const auto& x : types_)
      if (!x.loginOnly) known += (known.empty() ? "" : ", ") + x.name;
    return Failure{"Unknown type \"" + name + "\". Known types: " + known};
  }
  Json j{{"name", t->name}, {"kind", KindName(t->kind)}, {"description", t->description}};
  // Arguments are asked for only on objects, since members of an input take none. Scalars and
  // enums get no "fields" member at all: "SortOrder" yields its name, kind ENUM, description and
  // the values ASC and DESC.
  if (t->kind == TypeKind::Object || t->kind == TypeKind::InputObject)
    j["fields"] = FieldList(*t, t->kind == TypeKind::Object);
  if (t->kind == TypeKind::Enum) j["values"] = t->values;
  return j;
}

}  // namespace tev::sandbox
