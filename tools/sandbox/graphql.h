// The GraphQL documents the sandbox understands: operations with variables,
// fields with arguments, aliases and nested selections. No fragments, no directives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util.h"

namespace tev::sandbox::graphql {

// A type as written in a variable definition or a schema: Name, [T] or T!.
struct TypeRef {
  std::string name;                     // empty for a list
  std::shared_ptr<const TypeRef> item;  // set for a list
  bool nonNull = false;

  bool IsList() const { return item != nullptr; }
  const std::string& NamedType() const { return item ? item->NamedType() : name; }
  TypeRef Nullable() const;
  std::string ToString() const;
};

struct ObjectField;

struct Value {
  enum class Kind { Null, Variable, Int, Float, String, Boolean, Enum, List, Object };
  Kind kind = Kind::Null;
  std::string text;  // variable name, number literal, string content or enum name
  bool boolean = false;
  std::vector<Value> list;
  std::vector<ObjectField> object;
};

struct ObjectField {
  std::string name;
  Value value;
};

struct Argument {
  std::string name;
  Value value;
};

struct Field {
  std::string alias;  // empty when none was written
  std::string name;
  std::vector<Argument> arguments;
  std::vector<Field> selections;
  int line = 0, column = 0;

  const std::string& ResponseKey() const { return alias.empty() ? name : alias; }
};

struct VariableDefinition {
  std::string name;
  TypeRef type;
  std::optional<Value> defaultValue;
};

enum class OperationType { Query, Mutation, Subscription };

struct Operation {
  OperationType type = OperationType::Query;
  std::string name;
  std::vector<VariableDefinition> variables;
  std::vector<Field> selections;
};

struct Document {
  std::vector<Operation> operations;
};

// Bounds that keep hostile input from exhausting the stack or memory.
inline constexpr size_t kMaxDocumentBytes = 256 * 1024;
inline constexpr int kMaxDepth = 32;

Outcome<Document> Parse(std::string_view source);

// Parses a type on its own, as the schema writes its fields ("[ID!]!").
Outcome<TypeRef> ParseType(std::string_view source);

// Canonical text of a value, for comparing two fields' arguments.
std::string Print(const Value& value);

const char* OperationName(OperationType type);

}  // namespace tev::sandbox::graphql
