// The platform's GraphQL schema as the sandbox serves it, and the overviews the
// introspect tool gives of it.
#pragma once

#include <string>
#include <vector>

#include "graphql.h"
#include "util.h"

namespace tev::sandbox {

struct ArgDef {
  std::string name;
  graphql::TypeRef type;
  std::string description;
};

struct FieldDef {
  std::string name;
  graphql::TypeRef type;
  std::vector<ArgDef> args;
  std::string description;
  // Only on the login endpoint: anonymous callers may use it, tools never see it.
  bool loginOnly = false;

  const ArgDef* Arg(const std::string& n) const;
};

enum class TypeKind { Scalar, Object, InputObject, Enum };

struct TypeDef {
  std::string name;
  TypeKind kind = TypeKind::Scalar;
  std::string description;
  std::vector<FieldDef> fields;  // objects' fields, input objects' members
  std::vector<std::string> values;  // enum values
  bool loginOnly = false;

  const FieldDef* Field(const std::string& n) const;
  bool IsInput() const { return kind != TypeKind::Object; }
};

class Schema {
 public:
  static const Schema& Platform();

  const TypeDef* Type(const std::string& name) const;
  const TypeDef& Query() const { return *Type("Query"); }
  const TypeDef& Mutation() const { return *Type("Mutation"); }
  const std::vector<TypeDef>& Types() const { return types_; }

  // The query and mutation fields with their arguments, and every type's name.
  Json Overview() const;
  // One type's fields (or values) with their types; fails for unknown names.
  Outcome<Json> DescribeType(const std::string& name) const;

 private:
  Schema();
  std::vector<TypeDef> types_;
};

const char* KindName(TypeKind kind);

}  // namespace tev::sandbox
