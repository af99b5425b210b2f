/*
 * Checks how an event's ordering key is taken from its JSON contents by a JSON pointer. One table
 * decides which pointers are well formed, the other which key a well-formed pointer yields, with
 * an empty key where nothing is found.
 */
#include "agent/order_key.h"

#include <gtest/gtest.h>

#include <string>

namespace tev {
namespace {

// A pointer is empty or starts with a slash, and a tilde must be followed by 0 or 1.
TEST(OrderKeyTest, PointersFollowTheRFC) {
  struct Case {
    std::string pointer;
    bool valid;
  } cases[] = {
      {"", true},       {"/id", true},  {"/task/id", true}, {"/a~0b", true}, {"/a~1b", true},
      {"/", true},      {"id", false},  {"/a~", false},     {"/a~2", false}, {"#/id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(IsJSONPointer(c.pointer), c.valid);
  }
}

// The key is the value's JSON text, so 7 and "7" stay different, and object members are sorted.
// Index 01 names nothing, because array indexes take no leading zero.
TEST(OrderKeyTest, KeyIsTheValueThePointerNames) {
  struct Case {
    std::string pointer, contents, key;  // key "": the shared line of keyless events
  } cases[] = {
      {"/id", R"({"id":"t-1","x":2})", R"("t-1")"},
      {"/id", R"({"id":7})", "7"},
      {"/id", R"({"id":"7"})", R"("7")"},
      {"/id", R"({"id":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
      {"/task/id", R"({"task":{"id":3}})", "3"},
      {"/a~1b/c~0d", R"({"a/b":{"c~d":true}})", "true"},
      {"/list/1", R"({"list":[5,6]})", "6"},
      {"/list/01", R"({"list":[5,6]})", ""},
      {"/list/2", R"({"list":[5,6]})", ""},
      {"/list/-", R"({"list":[5,6]})", ""},
      {"/id", R"({"other":1})", ""},
      {"/id", R"([1,2])", ""},
      {"/id", "not json", ""},
      {"/id", "", ""},
      {"/id/x", R"({"id":"s"})", ""},
      {"", R"({"id":1})", R"({"id":1})"},
      {"/", R"({"":4})", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer + " in " + c.contents);
    EXPECT_EQ(OrderKey(c.pointer).Of(c.contents), c.key);
  }
}

}  // namespace
}  // namespace tev
