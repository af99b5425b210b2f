/*
 * Checks how listed tool names are turned into names the model accepts: one result per input, in
 * the same positions, none equal to another. A name that already fits keeps its spelling at its
 * first listing; others have refused characters replaced by underscores. A clash or an excess
 * length is settled by a suffix, taken from the name itself for different names and counted up for
 * repeated ones. Tables pin exact results, and the shape and uniqueness of the names in the first
 * table are checked separately.
 */
#include "agent/tool_names.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tev {
namespace {

// The accepted shape: 1 to 64 ASCII letters, digits, underscores or hyphens. The pattern is static
// because building a std::regex is costly and this runs for each name.
bool fitsModel(const std::string& s) {
  static const std::regex pattern("^[a-zA-Z0-9_-]{1,64}$");
  return std::regex_match(s, pattern);
}

TEST(ModelToolNamesTest, EveryNameFitsAndIsUniqueAndStable) {
  const std::string long64(64, 'a');
  const std::string long65(65, 'b');
  // 7 + 63 = 70 characters, with a dot, so this name needs both a replacement and a shortening.
  const std::string dotted70 = "server." + std::string(63, 'c');
  struct Case {
    std::string label;
    std::vector<std::string> in;
    // Replacement works per character, not per byte: the two bytes of the non-ASCII letter in the
    // third case give one underscore. In the clash of a.b with a_b, the fitting name keeps a_b
    // whichever comes first, and a.b gets a_b_8bf50c both times.
    std::vector<std::string> out;  // empty entry: check the shape only
  } cases[] = {
      {"fitting names kept", {"introspect", "query", "mutate", "a-b_C9"}, {"introspect", "query", "mutate", "a-b_C9"}},
      {"dots become underscores", {"mem.create_entities", "fs.read.file"}, {"mem_create_entities", "fs_read_file"}},
      {"other characters too", {"a b/c:d", "srv.\xC3\xBC"}, {"a_b_c_d", "srv__"}},
      {"64 kept", {long64}, {long64}},
      {"65 shortened", {long65}, {""}},
      {"long with dot", {dotted70}, {""}},
      {"collision with a fitting name", {"a.b", "a_b"}, {"a_b_8bf50c", "a_b"}},
      {"fitting name listed later still wins", {"a_b", "a.b"}, {"a_b", "a_b_8bf50c"}},
      {"two refused names sharing a form", {"a.b", "a:b"}, {"a_b_8bf50c", "a_b_bd8540"}},
      {"same listed name twice", {"x.y", "x.y"}, {"x_y", "x_y_2"}},
      {"empty name", {""}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> out = ModelToolNames(c.in);
    ASSERT_EQ(out.size(), c.in.size());
    // The same input must give the same names again, since the model refers to a tool by its name.
    EXPECT_EQ(ModelToolNames(c.in), out);
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_TRUE(fitsModel(out[i])) << out[i];
      if (!c.out[i].empty()) {
        EXPECT_EQ(out[i], c.out[i]);
      }
      // Compares each name with those before it, which covers every pair once.
      for (size_t j = 0; j < i; j++) EXPECT_NE(out[i], out[j]) << c.in[i] << " vs " << c.in[j];
    }
  }

  // Repeated names are numbered from 2 in list order. A number that would produce another listed
  // name is passed over: with a, a, a_2 the second a becomes a_3, because a_2 belongs to the third
  // tool.
  struct Collision {
    std::string label;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } collisions[] = {
      {"two servers' prefixed names meet", {"acme.docs.search", "acme.docs.search"},
       {"acme_docs_search", "acme_docs_search_2"}},
      {"a fitting name listed twice", {"echo", "echo"}, {"echo", "echo_2"}},
      {"three times, in list order", {"a", "b", "a", "a"}, {"a", "b", "a_2", "a_3"}},
      {"a suffix another tool is listed under is passed", {"a", "a", "a_2"}, {"a", "a_3", "a_2"}},
      {"the platform's name and an external one", {"m.q", "x", "m.q"}, {"m_q", "x", "m_q_2"}},
  };
  for (const auto& c : collisions) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ModelToolNames(c.in), c.out);
  }

  std::vector<std::string> shortened = ModelToolNames({long65, dotted70});
  // 64 is 57 kept characters plus a 7-character ending, the length of an underscore and six digits
  // as in _8bf50c. The empty name has nothing to keep, so it is 7 long.
  EXPECT_EQ(shortened[0].size(), 64u);
  EXPECT_EQ(shortened[0].substr(0, 57), long65.substr(0, 57));
  EXPECT_EQ(shortened[1].size(), 64u);
  EXPECT_EQ(shortened[1].substr(0, 7), "server_");
  EXPECT_EQ(ModelToolNames({""})[0].size(), 7u);

  // A name does not depend on its neighbours' order.
  auto forward = ModelToolNames({"a.b", "a:b", "q.r"});
  auto backward = ModelToolNames({"q.r", "a:b", "a.b"});
  EXPECT_EQ(forward[0], backward[2]);
  EXPECT_EQ(forward[1], backward[1]);
  EXPECT_EQ(forward[2], backward[0]);
}

}  // namespace
}  // namespace tev
