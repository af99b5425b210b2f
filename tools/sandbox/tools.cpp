/*
 * Describes the three MCP tools and carries out calls to them. CallTool checks the name and the
 * shape of the arguments, answers introspect from the static schema, and hands query and mutate to
 * RunGraphQL, which executes the document inside one Store::Run. Problems with arguments or
 * documents come back as ordinary results marked isError, so the calling model can read the
 * message and try again; an unknown tool name alone is a Failure. The names and argument keys in
 * ToolList must match those tested in the calling code.
 */
#include "tools.h"

#include "executor.h"
#include "schema.h"

namespace tev::sandbox {
namespace {

// Wraps text in a single content block. isError is added only on failure and is otherwise left
// out.
Json TextResult(const std::string& text, bool isError) {
  Json r{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  if (isError) r["isError"] = true;
  return r;
}

// For calls turned down before anything runs: the caller gets the bare message, and the log line
// also names the tool.
ToolCall Refuse(const std::string& tool, const std::string& message) {
  return ToolCall{TextResult(message, true), tool + ": refused: " + message};
}

Json ObjectSchema(Json properties, Json required) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Models now and then send the variables as JSON text; both forms are taken.
Outcome<Json> Variables(const Json& args) {
  // Missing and null both mean "no variables" and give JSON null. A string such as "{\"id\":
  // \"task-1\"}" is parsed and accepted if it holds an object or null; text that does not parse,
  // or that holds an array or number, gets the same error as a wrong type.
  auto it = args.find("variables");
  if (it == args.end() || it->is_null()) return Json(nullptr);
  if (it->is_object()) return *it;
  if (it->is_string()) {
    auto parsed = ParseJson(it->get<std::string>());
    if (parsed && (parsed->is_object() || parsed->is_null())) return parsed.value();
  }
  return Failure{"\"variables\" must be an object"};
}

// Expects args to be an object, which CallTool has ensured. The document's key is "query" for
// query but "mutation" for mutate, so the tool name cannot serve as the key.
ToolCall RunGraphQL(Store& store, const std::string& tool, const Json& args, const std::string& viewerId) {
  const char* key = tool == "query" ? "query" : "mutation";
  auto doc = args.find(key);
  if (doc == args.end() || !doc->is_string() || doc->get<std::string>().empty())
    return Refuse(tool, std::string("\"") + key + "\" is required: a GraphQL " + (tool == "query" ? "query" : "mutation") +
                            " document as a string");
  auto vars = Variables(args);
  if (!vars) return Refuse(tool, vars.error());
  std::string operationName;
  // An operationName that is not a string is ignored rather than refused, leaving the name empty.
  if (auto it = args.find("operationName"); it != args.end() && it->is_string()) operationName = it->get<std::string>();

  ExecContext ctx;
  ctx.surface = Surface::Tool;
  ctx.viewerId = viewerId;
  // Tells the executor which kind of operation this tool takes, so that query and mutate stay
  // separate even though both end in the same Execute call.
  ctx.accept = tool == "query" ? Accept::QueryOnly : Accept::MutationOnly;
  const std::string text = doc->get<std::string>();
  // The lock is held for the whole document. By the time Run returns, the listener has already
  // been called with the changes made, before this tool's result is built.
  ExecResult r = store.Run([&](StoreData& d) { return Execute(d, text, vars.value(), operationName, ctx); });
  std::string summary = tool + ": " + Clip(text, 120);
  // Relies on hasErrors implying a non-empty "errors" array in the body. Only the first message
  // goes into the log line; the caller gets the full body.
  if (r.hasErrors) summary += " -> error: " + Clip(r.body["errors"][0].value("message", ""), 160);
  return ToolCall{TextResult(Dump(r.body), r.hasErrors), summary};
}

}  // namespace

// The first argument of ObjectSchema lists the properties and the second the required ones.
// introspect passes an empty array because typeName is optional, while variables is offered but
// not required for the other two.
Json ToolList() {
  Json vars{{"type", "object"}, {"description", "Values of the document's $variables"}};
  return Json::array(
      {Json{{"name", "introspect"},
            {"description",
             "Discover the TEV GraphQL schema: without typeName, an overview of every query and mutation and the "
             "type names; with typeName (for example \"Mutation\", \"NewTask\" or \"UpdateTaskInput\"), that "
             "type's fields and their types."},
            {"inputSchema",
             ObjectSchema(Json{{"typeName", Json{{"type", "string"}, {"description", "A type to describe"}}}}, Json::array())}},
       Json{{"name", "query"},
            {"description", "Read data from the TEV database with a GraphQL query, for example "
                            "\"{ tasks { id title status { label } } }\"."},
            {"inputSchema", ObjectSchema(Json{{"query", Json{{"type", "string"}, {"description", "A GraphQL query document"}}},
                                        {"variables", vars}},
                                   Json::array({"query"}))}},
       Json{{"name", "mutate"},
            {"description", "Create, update or delete TEV data with a GraphQL mutation, for example "
                            "\"mutation { createNote(input: {...}) { id } }\"."},
            {"inputSchema",
             ObjectSchema(Json{{"mutation", Json{{"type", "string"}, {"description", "A GraphQL mutation document"}}},
                         {"variables", vars}},
                    Json::array({"mutation"}))}}});
}

Outcome<ToolCall> CallTool(Store& store, const std::string& name, const Json& arguments, const std::string& viewerId) {
  if (name != "introspect" && name != "query" && name != "mutate")
    return Failure{"Unknown tool: " + name + " (this server has introspect, query and mutate)"};
  // Absent arguments arrive as null and are treated as an empty object: introspect then gives its
  // overview, while query and mutate report the missing document.
  Json args = arguments.is_null() ? Json::object() : arguments;
  if (!args.is_object()) return Refuse(name, "the arguments must be an object");
  if (name != "introspect") return RunGraphQL(store, name, args, viewerId);

  const Schema& schema = Schema::Platform();
  auto it = args.find("typeName");
  // An empty typeName counts as absent, so a model that fills in every field with blanks still
  // gets the overview.
  if (it == args.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
    return ToolCall{TextResult(Dump(schema.Overview()), false), "introspect: overview"};
  if (!it->is_string()) return Refuse(name, "\"typeName\" must be a string");
  auto described = schema.DescribeType(it->get<std::string>());
  // An unknown type name is an isError result, not a Failure, since the tool itself exists.
  if (!described) return ToolCall{TextResult(described.error(), true), "introspect: " + described.error()};
  return ToolCall{TextResult(Dump(described.value()), false), "introspect: " + it->get<std::string>()};
}

}  // namespace tev::sandbox
