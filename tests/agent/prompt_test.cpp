/*
 * Checks the text the agent gives the model: its identity, the prompt for an event, and the system
 * prompt built from the date, the identity and a body. Expected texts are written out in full or
 * searched for as ordered fragments, and byte counts catch changes between the fragments. Tests
 * that involve the date take it both before and after building the prompt, so a run across
 * midnight still passes.
 */
#include "agent/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <regex>

namespace tev {
namespace {

AgentIdentity testIdentity() {
  return {"AI Assistant", "agent@example.com", "general assistance", "helpfulness, accuracy, and collaboration",
          "help teammates accomplish their goals and contribute to the team's success"};
}

// The local date, not the UTC one. YYYY-MM-DD takes ten characters and a terminator, which fits
// the 16 bytes.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Five fields fill ten places: the name six times and the username, specialization, values and
// goals once each. Giving every field the text "%s" puts the placeholders back, so the result can
// be compared with the format itself.
TEST(PromptTest, IdentityFillsTenPlaceholdersInOrder) {
  // With every field set to "%s" the identity is its own format.
  Prompt formatOnly({"%s", "%s", "%s", "%s", "%s"});
  const std::string format =
      "You are %s, logged into the TEV platform as %s. You ARE this user on the platform - you are not an assistant "
      "helping %s, you ARE %s yourself.\n\nYou specialize in %s. You value %s. Your primary goals are: %s.\n\nWhen "
      "you create tasks, notes, or messages on TEV, you do so as yourself (%s). You are not creating content FOR "
      "%s - you ARE %s acting on the platform.";
  EXPECT_EQ(formatOnly.Identity(), format);
  EXPECT_EQ(format.size(), 358u);

  // Short distinct words replace the long defaults, so a swap of two fields would show.
  AgentIdentity d = testIdentity();
  d.specialization = "SPEC";
  d.values = "VALUES";
  d.goals = "GOALS";
  Prompt agent(d);
  std::string identity = agent.Identity();
  EXPECT_EQ(identity.rfind("You are AI Assistant, logged into the TEV platform as agent@example.com. ", 0), 0u)
      << identity;
  EXPECT_NE(identity.find("you are not an assistant helping AI Assistant, you ARE AI Assistant yourself."),
            std::string::npos);
  EXPECT_NE(identity.find("You specialize in SPEC. You value VALUES. Your primary goals are: GOALS."),
            std::string::npos);
  const std::string ending =
      "(AI Assistant). You are not creating content FOR AI Assistant - you ARE AI Assistant acting on the platform.";
  ASSERT_GE(identity.size(), ending.size());
  EXPECT_EQ(identity.substr(identity.size() - ending.size()), ending);
  size_t names = 0;
  // Counts the name's places. Six is the number of name slots in the format, so a slot filled with
  // another field would lower it.
  for (size_t at = identity.find("AI Assistant"); at != std::string::npos; at = identity.find("AI Assistant", at + 1))
    names++;
  EXPECT_EQ(names, 6u);
}

// Percent signs in a field must come out as they are. If the filled text were used as a format
// again, or the slots were replaced by searching for "%s", the "%s" inside the name would be taken
// for a placeholder.
TEST(PromptTest, ValuesAreCopiedVerbatim) {
  AgentIdentity c = testIdentity();
  c.name = "Bot %d %s 100%";
  c.username = "%n@example.com";
  Prompt agent(c);
  std::string identity = agent.Identity();
  EXPECT_EQ(identity.rfind("You are Bot %d %s 100%, logged into the TEV platform as %n@example.com.", 0), 0u)
      << identity;
  EXPECT_NE(identity.find("(Bot %d %s 100%). You are not creating content FOR Bot %d %s 100% - you ARE Bot %d %s "
                          "100% acting on the platform."),
            std::string::npos);
}

// The kind comes from a name found in the URI, with case respected, so TaskCreated is unknown.
// When two names appear, the task name wins over messageAdded whether it stands before or after
// it. Empty data is shown as {}, while other data is copied unchanged, even when it is not JSON.
TEST(PromptTest, EventPromptKindAndData) {
  Prompt agent(testIdentity());
  struct Case {
    std::string uri, data, kind, shownData;
  } cases[] = {
      {"tev://tasks/taskCreated", R"({"id":"1"})", "task created", R"({"id":"1"})"},
      {"tev://tasks/taskUpdated", "{}", "task updated", "{}"},
      {"tev://tasks/taskDeleted", "", "task deleted", "{}"},
      {"tev://messages/messageAdded", "not json at all %s", "message added", "not json at all %s"},
      {"tev://x/taskUpdated/messageAdded", "", "task updated", "{}"},
      {"tev://x/messageAdded/taskDeleted", "", "task deleted", "{}"},
      {"tev://tasks/TaskCreated", "", "unknown", "{}"},
      {"", "", "unknown", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(agent.EventPrompt(c.uri, c.data),
              "A " + c.kind + " event was received.\n\nEvent URI: " + c.uri + "\nEvent Data: " + c.shownData +
                  "\n\nPlease process this event appropriately. You can use the available tools to query for more "
                  "information or take actions.");
  }
  // The format itself (three placeholders) is 175 bytes.
  EXPECT_EQ(agent.EventPrompt("%s", "%s").size() - std::string("unknown").size() + 2, 175u);
}

TEST(PromptTest, SystemPromptStartsWithDateAndIdentityThenFixedSections) {
  Prompt agent(testIdentity());
  std::string before = today();
  std::string prompt = agent.SystemPrompt();
  std::string after = today();
  std::string head = "Today is " + before + ".\n\n" + agent.Identity() + "\n\n";
  std::string headAfter = "Today is " + after + ".\n\n" + agent.Identity() + "\n\n";
  ASSERT_TRUE(prompt.rfind(head, 0) == 0 || prompt.rfind(headAfter, 0) == 0) << prompt.substr(0, 200);
  // 22 is the length of the opening: 9 for "Today is ", 10 for the date, 1 for the full stop and 2
  // for the line breaks.
  EXPECT_TRUE(std::regex_search(prompt.substr(0, 22), std::regex(R"(^Today is \d{4}-\d{2}-\d{2}\.\n\n)")));

  const char* inOrder[] = {
      "## Primary Interaction Mode",
      "**Important:**",
      "## Available Tools",
      "`introspect`",
      "`query`",
      "`mutate`",
      "**Always introspect first** if you're unsure about available fields or types.",
      "## Response Guidelines",
      "keep each reply ≤ 3 paragraphs (≈150 words) unless a longer code block is required",
      "Advanced note",
      "## Creating Content on TEV",
      "### Create a Task",
      "```graphql",
      R"(createTask(input: {title: "Task title", content: "Description", createdById: "YOUR_ID", priority: "high"}))",
      "assigneeId",
      "### Create a Note",
      R"(createNote(input: {title: "Note title", content: "Content", userId: "YOUR_ID", serviceId: "SERVICE_ID"}))",
      "### Create a Message",
      R"(receivers: ["USER_ID_1", "USER_ID_2"])",
      "sentAt",
      "### Update Operations",
      R"(updateTask(id: "TASK_ID", input: {statusId: "NEW_STATUS_ID"}))",
      "### Delete Operations",
      R"(deleteTask(id: "TASK_ID"))",
      "## Discovering More Operations",
      R"(typeName: "Mutation")",
      R"(typeName: "NewTask")",
      R"(typeName: "UpdateTaskInput")",
      "## When to Use Tools",
      "- **Use tools** when: ",
  };
  // The search starts behind the date and identity, so a fragment cannot match there. Either date
  // gives the same length. Each search then starts from the previous match, so a fragment that
  // moved ahead of its neighbour is not found.
  size_t at = head.size();
  for (const char* fragment : inOrder) {
    SCOPED_TRACE(fragment);
    size_t found = prompt.find(fragment, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  const std::string tail = "; the action affects the platform state";
  ASSERT_GE(prompt.size(), tail.size());
  EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
  // An odd number would mean that a code span or fence was opened and never closed.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '`') % 2, 0);

  // Size of the format: the prompt minus the date and identity, plus their two placeholders.
  size_t formatSize = prompt.size() - before.size() - agent.Identity().size() + 4;
  EXPECT_EQ(formatSize, 3276u);
}

// A body that is set but empty still replaces the fixed instructions, and then the prompt ends
// right after the identity without the blank line. That differs from giving no body, as in the
// test above, which keeps the fixed sections.
TEST(PromptTest, GivenBodyReplacesTheFixedInstructionsAfterDateAndIdentity) {
  struct Case {
    std::optional<std::string> body;
    std::string wantTail;  // after "Today is DATE.\n\nIDENTITY"
  } cases[] = {
      {std::string("Answer in French.\n\n## Rules\nBe brief."), "\n\nAnswer in French.\n\n## Rules\nBe brief."},
      {std::string(""), ""},
  };
  for (const Case& c : cases) {
    // Every case here holds a body, so reading the optional directly is valid.
    SCOPED_TRACE(*c.body);
    Prompt agent(testIdentity(), c.body);
    std::string before = today();
    std::string prompt = agent.SystemPrompt();
    std::string after = today();
    std::string want = "Today is " + before + ".\n\n" + agent.Identity() + c.wantTail;
    std::string wantAfter = "Today is " + after + ".\n\n" + agent.Identity() + c.wantTail;
    EXPECT_TRUE(prompt == want || prompt == wantAfter) << prompt;
    EXPECT_EQ(prompt.find("## Primary Interaction Mode"), std::string::npos);

    // The encoded system message carries the same text.
    ChatTranscript transcript;
    agent.AddSystemMessage(transcript);
    ChatMessage system;
    system.Role = "system";
    system.Content = agent.SystemPrompt();
    // The transcript stores encoded text, so the expected message is encoded the same way before
    // it is searched for. Comparing with the raw prompt would fail on its line breaks, which JSON
    // escapes.
    EXPECT_NE(transcript.Text().find(EncodeChatMessage(system)), std::string::npos);
  }
}

}  // namespace
}  // namespace tev
