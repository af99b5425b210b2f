// tev-sandbox, mostly in-process: the GraphQL subset, login, the MCP event
// stream and its requests, notifications, the scripted model, the commands,
// and the program stopping on a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "cli.h"
#include "executor.h"
#include "graphql.h"
#include "mcp.h"
#include "model.h"
#include "sandbox.h"
#include "schema.h"
#include "store.h"
#include "test_util.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace tev::sandbox {
namespace {

// Tests drive the sandbox at four levels: GraphQL documents run straight against a Store, sessions
// and the scripted model called in-process, a Sandbox serving on a random loopback port, and the
// built program as a child process. In the socket tests two paths work together: requests go out
// as short HTTP posts, while their JSON-RPC answers come back on an event stream that StreamReader
// reads. The order is therefore log in, open a stream, read its endpoint event, post to that
// endpoint, then read the next message. Expected ids such as task-2 or note-1 rely on a newly
// seeded store and on the order of creation within a test.
constexpr const char* kLoginDocument =
    "\n\t\tmutation Login($email: String!, $password: String!) {\n\t\t\tlogin(email: $email, password: $password) "
    "{\n\t\t\t\ttoken\n\t\t\t\tuser {\n\t\t\t\t\tid\n\t\t\t\t\temail\n\t\t\t\t}\n\t\t\t}\n\t\t}";

// ---------------------------------------------------------------------------
// A raw HTTP/1.1 reader for one event stream: every wait is bounded, and the
// test thread does the reading, so nothing is left running when it ends.

struct Event {
  std::string name, data;
};

// Bytes move one way through this class: fill() receives into raw_, decode() strips the transfer
// coding into body_, and Next() cuts events out of body_ from consumed_ onwards. Open() has to
// come first, because decode() leaves raw_ alone until the response head has been split off. No
// thread or lock is involved; bytes are read from the socket when a caller asks for something that
// body_ does not yet hold.
class StreamReader {
 public:
  StreamReader() = default;
  // The destructor closes fd_, so a copy would close the same descriptor twice and might hit one
  // that the process had since reused. Helpers take the reader by reference for this reason.
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends the GET and reads the response head; returns the status (or -1).
  int Open(int port, const std::string& path, const std::string& authorization,
           std::chrono::milliseconds timeout = 3s) {
    // The socket goes into the member before anything can fail, so the early returns below leave
    // it for the destructor to close.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    // An empty authorization leaves the header out altogether, which is a different case from
    // sending "Bearer " with nothing after it. BearerChecks uses both.
    if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
    req += "\r\n";
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
    // that would kill the whole test program. A partial send counts as failure, since the request
    // is small enough to go out in one piece.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    // While head_ is empty, decode() returns at once, so the bytes fill() receives pile up
    // untouched in raw_ and the search sees the head even when it arrives in several pieces.
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return -1;
    // The head keeps the line break of its last header (end + 2), and the erase also drops the
    // blank line (end + 4). What remains in raw_ is the start of the body.
    head_ = raw_.substr(0, end + 2);
    raw_.erase(0, end + 4);
    chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
    // The server may send the first event together with the head. Those bytes are already in raw_,
    // so they are decoded here; otherwise Next() would poll the socket for data that had already
    // been received.
    decode();
    // In "HTTP/1.1 200 OK" the status starts at offset 9 and takes three digits, so at least 12
    // characters are needed. atoi stops at the space that follows.
    if (head_.size() < 12) return -1;
    return std::atoi(head_.c_str() + 9);
  }

  const std::string& head() const { return head_; }
  // The decoded body so far.
  const std::string& body() const { return body_; }

  // The next complete event, skipping comment lines; nullopt on timeout or end.
  std::optional<Event> Next(std::chrono::milliseconds timeout = 3s) {
    // The deadline is fixed once for the whole call. Keep-alive comments or partial events that
    // keep arriving cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // An empty line ends an event, so the search is for two newlines in a row. It starts at
      // consumed_, because body_ is never trimmed and still holds the events already returned.
      size_t end = body_.find("\n\n", consumed_);
      while (end != std::string::npos) {
        std::string block = body_.substr(consumed_, end - consumed_);
        // Moving past the block before looking at it means a skipped block is not examined again
        // by a later call.
        consumed_ = end + 2;
        Event e;
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);) {
          // For the block "event: endpoint\ndata: /mcp/message?sessionId=ab", name becomes
          // "endpoint" and data the path. The prefixes include the space, 7 and 6 characters long,
          // so the values start right after it. Lines with neither prefix are ignored.
          if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
          if (line.rfind("data: ", 0) == 0) e.data += line.substr(6);
        }
        // A block without an event name, such as ": ping", falls through and the loop tries the
        // next one. Such blocks stay visible in body(), which is how IdleStreamGetsPing finds
        // them.
        if (!e.name.empty()) return e;
        end = body_.find("\n\n", consumed_);
      }
      // The end of the stream is looked at only after the buffered blocks have been searched, so
      // events that arrived just before the close are still handed out. A successful fill() may
      // have brought just part of an event, hence another round of the loop.
      if (ended_ || !fill(deadline)) return std::nullopt;
    }
  }

  // The next "message" event decoded; fails the test on anything else.
  Json NextMessage(std::chrono::milliseconds timeout = 3s) {
    auto e = Next(timeout);
    if (!e) {
      // ADD_FAILURE marks the test as failed but lets it go on, because the ASSERT macros cannot
      // return from a method that has a result. Callers then get a JSON null and their own
      // expectations fail too.
      ADD_FAILURE() << "no event within the time limit";
      return nullptr;
    }
    EXPECT_EQ(e->name, "message");
    auto j = ParseJson(e->data);
    EXPECT_TRUE(j.ok()) << e->data;
    return j ? j.value() : Json(nullptr);
  }

  // True once the server has ended the body.
  bool WaitEnd(std::chrono::milliseconds timeout) {
    // Two things count as the end, both recorded in ended_ by the reading code: the zero-length
    // chunk, and the connection closing or failing. Events that arrive while waiting are kept in
    // body_ and can still be read with Next().
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_)
      if (!fill(deadline)) return ended_;
    return true;
  }

  // Hangs up from the client's side without telling the server anything in HTTP. Setting fd_ to -1
  // keeps the destructor from closing the descriptor again and makes any later fill() return
  // false.
  void Disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Waits for one burst of data at most. True means something changed, either new bytes or the end
  // of the stream, so callers look at their condition again; false means the time is up, polling
  // failed or there is no socket.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The check for zero or less matters beyond saving a call: poll() takes a negative timeout as
    // "wait for ever". The remainder is cut to whole milliseconds, so less than 1 ms left already
    // counts as expired.
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero bytes is an orderly close and a negative count an error; both end the stream here. The
    // result is still true, because the callers must wake up and notice ended_.
    if (n <= 0) {
      ended_ = true;
      return true;
    }
    raw_.append(buf, static_cast<size_t>(n));
    decode();
    return true;
  }

  void decode() {
    // Until Open() has split off the head, raw_ holds header text. Decoding it now would take
    // header lines for chunk sizes or body.
    if (head_.empty()) return;
    // Without chunked coding the body is whatever follows the head, until the connection closes.
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    // One receive may bring several chunks, or the tail of one and the start of the next, so the
    // loop goes on until raw_ no longer holds a whole chunk.
    while (true) {
      size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      // Chunk sizes are hexadecimal: a line reading "1a" announces 26 bytes.
      size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        return;
      }
      // For "5\r\nhello\r\n", line is 1 and size is 5, so the chunk is complete at 1 + 2 + 5 + 2 =
      // 10 bytes. With fewer, raw_ is left as it is, size line included, and parsed again from the
      // start after the next receive.
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  // Owned by this object; -1 means no socket, either before Open() or after Disconnect().
  int fd_ = -1;
  // raw_ holds received bytes not yet decoded, head_ the response head once complete, and body_
  // everything decoded since the stream opened. An empty head_ doubles as the sign that the head
  // is still being read.
  std::string raw_, head_, body_;
  // Offset in body_ just past the last block Next() has looked at. It only grows, which is valid
  // because body_ is only ever appended to.
  size_t consumed_ = 0;
  // chunked_ is settled once from the head. ended_ is never reset, so a reader serves one
  // connection.
  bool chunked_ = false, ended_ = false;
};

// ---------------------------------------------------------------------------
// GraphQL documents straight against a fresh store.

struct DocCase {
  const char* name;
  const char* setup;  // a mutation run first, or nullptr
  const char* document;
  const char* variables;  // JSON text, or nullptr
  // Limits which kind of operation the executor accepts, as the query and mutate tools do.
  // Accept::Any lets a case test the language without that check.
  Accept accept;
  const char* want;  // the exact result, or a fragment of the first error
  // Compared with hasErrors in every case. It does not by itself select how want is matched: a
  // want starting with a brace is the whole body even for a case that fails.
  bool error;
};

// Runs one document the way a tool call does, with user-1 logged in unless the caller passes
// another viewer or none. Execution happens inside store.Run, so a document sees and changes the
// store as one step. The tool surface matters to the results: the login field, for one, does not
// exist there.
ExecResult RunDoc(Store& store, const std::string& doc, const Json& vars = nullptr, Accept accept = Accept::Any,
               std::optional<std::string> viewer = "user-1") {
  ExecContext ctx;
  ctx.surface = Surface::Tool;
  ctx.viewerId = std::move(viewer);
  ctx.accept = accept;
  return store.Run([&](StoreData& d) { return Execute(d, doc, vars, "", ctx); });
}

TEST(GraphQLTest, Documents) {
  // Builds 40 nested selections around a last one: 41 opening braces and 41 closing ones. The
  // document is balanced, so the refusal it gets must come from the depth limit and not from a
  // syntax error.
  std::string deep;
  for (int i = 0; i < 40; i++) deep += "{ a ";
  deep += "{ b }" + std::string(40, '}');
  const DocCase cases[] = {
      // The mutations the agent's prompt teaches, written as it writes them.
      {"create task", nullptr,
       R"(mutation { createTask(input: {title: "Task title", content: "Description", createdById: "user-1", priority: "high"}) { id title status { id label } } })",
       nullptr, Accept::MutationOnly,
       R"({"data":{"createTask":{"id":"task-2","title":"Task title","status":{"id":"status-1","label":"todo"}}}})", false},
      {"create note", nullptr,
       R"(mutation { createNote(input: {title: "Note title", content: "Content", userId: "user-1", serviceId: "service-1"}) { id title } })",
       nullptr, Accept::MutationOnly, R"({"data":{"createNote":{"id":"note-1","title":"Note title"}}})", false},
      {"create message", nullptr,
       R"(mutation { createMessage(input: {content: "Hello!", receivers: ["user-2", "user-3"]}) { id content sender { id } receivers { id } } })",
       nullptr, Accept::MutationOnly,
       R"({"data":{"createMessage":{"id":"message-1","content":"Hello!","sender":{"id":"user-1"},"receivers":[{"id":"user-2"},{"id":"user-3"}]}}})",
       false},
      {"update task", nullptr,
       R"(mutation { updateTask(id: "task-1", input: {statusId: "status-3"}) { id title status { id label } } })", nullptr,
       Accept::MutationOnly,
       R"({"data":{"updateTask":{"id":"task-1","title":"Review the onboarding checklist","status":{"id":"status-3","label":"done"}}}})",
       false},
      {"delete task without a selection", nullptr, R"(mutation { deleteTask(id: "task-1") })", nullptr,
       Accept::MutationOnly, R"({"data":{"deleteTask":true}})", false},
      {"delete then read back", R"(mutation { deleteTask(id: "task-1") })", R"({ tasks { id } task(id: "task-1") { id } })",
       nullptr, Accept::Any, R"({"data":{"tasks":[],"task":null}})", false},
      {"single-item list coerced", nullptr,
       R"(mutation { createMessage(input: {content: "hi", receivers: "user-2"}) { receivers { name } } })", nullptr,
       Accept::Any, R"({"data":{"createMessage":{"receivers":[{"name":"Alice Martin"}]}}})", false},
      {"string escapes", nullptr,
       R"(mutation { createNote(input: {title: "t", content: "a\nb \"q\" \u00e9 \ud83d\ude00 \\", userId: "user-1", serviceId: "service-2"}) { content service { name } } })",
       nullptr, Accept::Any,
       "{\"data\":{\"createNote\":{\"content\":\"a\\nb \\\"q\\\" \xC3\xA9 \xF0\x9F\x98\x80 \\\\\",\"service\":{\"name\":\"Website\"}}}}",
       false},
      {"block string", nullptr,
       "mutation { createNote(input: {title: \"\"\"\n    Two\n      lines\n  \"\"\", content: \"\", userId: \"user-1\", "
       "serviceId: \"service-1\"}) { title } }",
       nullptr, Accept::Any, R"({"data":{"createNote":{"title":"Two\n  lines"}}})", false},
      // Queries.
      {"nested selections", nullptr,
       R"({ tasks { id title createdBy { name } assignee { email } service { name } status { label } } })", nullptr,
       Accept::QueryOnly,
       R"({"data":{"tasks":[{"id":"task-1","title":"Review the onboarding checklist","createdBy":{"name":"Alice Martin"},"assignee":{"email":"agent@tev.local"},"service":{"name":"Platform"},"status":{"label":"todo"}}]}})",
       false},
      {"named query with variables", nullptr, R"(query Get($id: ID!, $n: Int = 5) { task(id: $id) { title } })",
       R"({"id": "task-1"})", Accept::QueryOnly, R"({"data":{"task":{"title":"Review the onboarding checklist"}}})",
       false},
      {"variables inside an input object", nullptr,
       R"(mutation ($t: String!, $who: ID!) { createTask(input: {title: $t, content: "", createdById: $who, priority: "low"}) { title createdBy { id } } })",
       R"({"t": "From vars", "who": "user-3"})", Accept::Any,
       R"({"data":{"createTask":{"title":"From vars","createdBy":{"id":"user-3"}}}})", false},
      {"whole input as a variable", nullptr,
       R"(mutation M($in: UpdateTaskInput!) { updateTask(id: "task-1", input: $in) { assignee { id } dueDate } })",
       R"({"in": {"assigneeId": null, "dueDate": "2030-01-31"}})", Accept::Any,
       R"({"data":{"updateTask":{"assignee":null,"dueDate":"2030-01-31"}}})", false},
      {"aliases", nullptr, R"({ first: task(id: "task-1") { name: title } missing: task(id: "task-9") { title } })",
       nullptr, Accept::Any, R"({"data":{"first":{"name":"Review the onboarding checklist"},"missing":null}})", false},
      {"same field twice merges", nullptr, R"({ me { id } me { email } })", nullptr, Accept::Any,
       R"({"data":{"me":{"id":"user-1","email":"agent@tev.local"}}})", false},
      {"enum, limit and typename", R"(mutation { createTask(input: {title: "Second", content: "", createdById: "user-1", priority: "low"}) { id } })",
       R"({ tasks(order: DESC, limit: 1) { __typename id } taskStatuses { label } })", nullptr, Accept::Any,
       R"({"data":{"tasks":[{"__typename":"Task","id":"task-2"}],"taskStatuses":[{"label":"todo"},{"label":"in progress"},{"label":"done"}]}})",
       false},
      {"filters", nullptr, R"({ mine: tasks(assigneeId: "user-1") { id } bobs: tasks(assigneeId: "user-3") { id } })",
       nullptr, Accept::Any, R"({"data":{"mine":[{"id":"task-1"}],"bobs":[]}})", false},
      {"comments and commas are ignored", nullptr, "# list\n{ services { id, name } } # end", nullptr, Accept::Any,
       R"({"data":{"services":[{"id":"service-1","name":"Platform"},{"id":"service-2","name":"Website"}]}})", false},
      {"integer accepted as an ID", nullptr, R"({ user(id: 7) { id } })", nullptr, Accept::Any,
       R"({"data":{"user":null}})", false},
      // What the subset leaves out, and what it refuses.
      {"fragment spread", nullptr, R"({ tasks { ...F } } fragment F on Task { id })", nullptr, Accept::Any,
       "Fragments are not supported", true},
      {"fragment definition first", nullptr, R"(fragment F on Task { id } { tasks { ...F } })", nullptr, Accept::Any,
       "Fragments are not supported", true},
      {"inline fragment", nullptr, R"({ tasks { ... on Task { id } } })", nullptr, Accept::Any,
       "Fragments are not supported", true},
      {"directive", nullptr, R"({ tasks @include(if: true) { id } })", nullptr, Accept::Any,
       "Directives are not supported", true},
      {"subscription", nullptr, R"(subscription { tasks { id } })", nullptr, Accept::Any,
       "Subscriptions are not supported", true},
      {"garbage", nullptr, "}}{{ ]] !!", nullptr, Accept::Any, "Syntax Error", true},
      {"empty document", nullptr, "", nullptr, Accept::Any, "Syntax Error", true},
      {"unclosed selection", nullptr, "{ tasks { id }", nullptr, Accept::Any, "Expected Name, found <EOF>", true},
      {"unterminated string", nullptr, R"({ task(id: "task-1) { id } })", nullptr, Accept::Any, "Unterminated string",
       true},
      {"bad escape", nullptr, R"({ task(id: "\q") { id } })", nullptr, Accept::Any, "Invalid character escape", true},
      {"lone surrogate", nullptr, R"({ task(id: "\ud800") { id } })", nullptr, Accept::Any, "lone surrogate", true},
      {"nested too deeply", nullptr, deep.c_str(), nullptr, Accept::Any, "nested too deeply", true},
      {"two operations", nullptr, "query A { me { id } } query B { me { id } }", nullptr, Accept::Any,
       "several operations", true},
      {"unknown field", nullptr, R"({ tasks { id nope } })", nullptr, Accept::Any,
       R"(Cannot query field \"nope\" on type \"Task\")", true},
      {"unknown root field", nullptr, R"({ projects { id } })", nullptr, Accept::Any,
       R"(Cannot query field \"projects\" on type \"Query\")", true},
      {"login is not a tool's", nullptr, R"(mutation { login(email: "a", password: "b") { token } })", nullptr,
       Accept::Any, R"(Cannot query field \"login\")", true},
      {"missing required argument", nullptr, R"({ task { id } })", nullptr, Accept::Any,
       R"(argument \"id\" of type \"ID!\" is required)", true},
      {"unknown argument", nullptr, R"({ task(id: "task-1", colour: "red") { id } })", nullptr, Accept::Any,
       R"(Unknown argument \"colour\")", true},
      {"missing required input field", nullptr,
       R"(mutation { createTask(input: {title: "t", content: "c", createdById: "user-1"}) { id } })", nullptr,
       Accept::Any, R"(NewTask.priority)", true},
      {"unknown input field", nullptr,
       R"(mutation { createNote(input: {title: "t", content: "c", userId: "user-1", serviceId: "service-1", tags: "x"}) { id } })",
       nullptr, Accept::Any, R"(field \"tags\" is not defined by type \"NewNote\")", true},
      {"boolean for an ID", nullptr, R"({ task(id: true) { id } })", nullptr, Accept::Any, "ID cannot represent", true},
      {"number for a string", nullptr,
       R"(mutation { createNote(input: {title: 5, content: "c", userId: "user-1", serviceId: "service-1"}) { id } })",
       nullptr, Accept::Any, "String cannot represent", true},
      {"string for an enum", nullptr, R"({ tasks(order: "DESC") { id } })", nullptr, Accept::Any,
       R"(does not exist in \"SortOrder\" enum)", true},
      {"int out of range", nullptr, R"({ tasks(limit: 99999999999) { id } })", nullptr, Accept::Any,
       "outside 32 bits", true},
      {"undefined variable", nullptr, R"({ task(id: $x) { id } })", nullptr, Accept::Any,
       R"(variable \"$x\" is not defined)", true},
      {"required variable not given", nullptr, R"(query ($id: ID!) { task(id: $id) { id } })", "{}", Accept::Any,
       R"(Variable \"$id\" of required type \"ID!\" was not provided)", true},
      {"variable of the wrong type", nullptr, R"(query ($id: ID!) { task(id: $id) { id } })", R"({"id": true})",
       Accept::Any, R"(Variable \"$id\" got an invalid value)", true},
      {"nullable variable where non-null is needed", nullptr, R"(query ($id: ID) { task(id: $id) { id } })",
       R"({"id": "task-1"})", Accept::Any, R"(cannot be used where \"ID!\" is expected)", true},
      {"variables not an object", nullptr, R"({ me { id } })", "[1]", Accept::Any, "Variables must be a JSON object",
       true},
      {"object without selection", nullptr, R"({ tasks })", nullptr, Accept::Any, "must have a selection of subfields",
       true},
      {"scalar with selection", nullptr, R"({ tasks { id { x } } })", nullptr, Accept::Any,
       "must not have a selection", true},
      {"conflicting aliases", nullptr, R"({ a: task(id: "task-1") { id } a: me { id } })", nullptr, Accept::Any,
       R"(Fields \"a\" conflict)", true},
      {"mutation through the query tool", nullptr, R"(mutation { deleteTask(id: "task-1") })", nullptr,
       Accept::QueryOnly, "The query tool runs queries only", true},
      {"query through the mutate tool", nullptr, R"({ tasks { id } })", nullptr, Accept::MutationOnly,
       "The mutate tool runs mutations only", true},
      // Failures while executing keep the data of the other fields.
      {"unknown reference", nullptr,
       R"(mutation { createTask(input: {title: "t", content: "c", createdById: "user-9", priority: "high"}) { id } })",
       nullptr, Accept::Any,
       R"({"data":{"createTask":null},"errors":[{"message":"createTask: user \"user-9\" not found","path":["createTask"]}]})",
       true},
      {"update of a missing task", nullptr, R"(mutation { updateTask(id: "task-9", input: {title: "x"}) { id } })",
       nullptr, Accept::Any, R"(updateTask: task \"task-9\" not found)", true},
      {"unknown status on update", nullptr, R"(mutation { updateTask(id: "task-1", input: {statusId: "status-9"}) { id } })",
       nullptr, Accept::Any, R"(task status \"status-9\" not found)", true},
      {"message without receivers", nullptr, R"(mutation { createMessage(input: {content: "x", receivers: []}) { id } })",
       nullptr, Accept::Any, "at least one receiver", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the ids predictable: it is seeded with task-1 and with no
    // notes or messages, so the first ones created are task-2, note-1 and message-1. Sharing a
    // store would make the expected results depend on the order of the table.
    Store store("agent@tev.local");
    if (c.setup) {
      // A setup that failed would leave the case running against the wrong state, perhaps passing
      // for the wrong reason, so the test stops here.
      ASSERT_FALSE(RunDoc(store, c.setup).hasErrors);
    }
    // Null stands for a request that brings no variables. That differs from "{}", which the
    // "required variable not given" case uses to send an object with the variable absent.
    Json vars = nullptr;
    if (c.variables) vars = ParseJson(c.variables).value();
    ExecResult r = RunDoc(store, c.document, vars, c.accept);
    std::string body = Dump(r.body);
    EXPECT_EQ(r.hasErrors, c.error) << body;
    // The first character of want selects the comparison. "unknown reference" expects an error and
    // yet starts with a brace, so its body is compared whole: data and errors are both part of
    // what it checks.
    if (!c.error || std::string(c.want).front() == '{') {
      EXPECT_EQ(body, c.want);
    } else {
      ASSERT_TRUE(r.body.contains("errors")) << body;
      // The message is compared in its JSON form, where a quote is written with a backslash before
      // it. That is why the fragments in the table contain \" even inside raw strings.
      EXPECT_THAT(Dump(r.body["errors"][0]["message"]), HasSubstr(c.want)) << body;
    }
  }
}

TEST(GraphQLTest, ValidationFailureLeavesStoreUntouched) {
  Store store("agent@tev.local");
  // The first mutation is fine, the second names a field that does not exist:
  // nothing may run, or a retried document would create the task twice.
  ExecResult r = RunDoc(store,
                     R"(mutation { a: createTask(input: {title: "t", content: "c", createdById: "user-1", priority: "high"}) { id }
                                   b: updateTask(id: "task-1", input: {title: "x"}) { nope } })");
  ASSERT_TRUE(r.hasErrors);
  // A document refused by validation has no "data" key at all, whereas one that fails while
  // executing has the key, possibly with null in it. The absence shows that execution never began.
  EXPECT_FALSE(r.body.contains("data"));
  // One task is the seeded task-1. A count of 2 would mean the valid first mutation had run.
  EXPECT_EQ(store.Run([](StoreData& d) { return d.tasks.size(); }), 1u);
}

TEST(GraphQLTest, NullInNonNullFieldNullsTheParent) {
  Store store("agent@tev.local");
  // "me" is non-null; without a logged-in user it fails and takes data with it.
  ExecResult r = RunDoc(store, "{ services { id } me { id } }", nullptr, Accept::Any, std::nullopt);
  EXPECT_EQ(Dump(r.body), R"({"data":null,"errors":[{"message":"no user is logged in","path":["me"]}]})");
}

TEST(GraphQLTest, SchemaTypesAllParse) {
  // The schema is written as type strings; a typo there would show up as an
  // unknown type in every introspection.
  for (const auto& t : Schema::Platform().Types())
    for (const auto& f : t.fields) {
      // Both the fields' own types and the types of their arguments are looked up by their bare
      // name. The trace names the owning type and field, since a failing lookup alone would not
      // tell where the type string stands.
      SCOPED_TRACE(t.name + "." + f.name);
      EXPECT_NE(Schema::Platform().Type(f.type.NamedType()), nullptr) << f.type.ToString();
      for (const auto& a : f.args) EXPECT_NE(Schema::Platform().Type(a.type.NamedType()), nullptr) << a.name;
    }
}

TEST(GraphQLTest, ChangesReachTheListenerAfterTheLock) {
  Store store("agent@tev.local");
  std::vector<std::string> seen;
  store.SetListener([&](const Change& c) {
    // Reading the store from the listener would deadlock if it ran under the lock.
    size_t tasks = store.Run([](StoreData& d) { return d.tasks.size(); });
    seen.push_back(std::string(ChangeName(c.kind)) + " " + c.object.value("id", "") + " of " + std::to_string(tasks));
  });
  RunDoc(store, R"(mutation { createTask(input: {title: "t", content: "c", createdById: "user-1", priority: "high"}) { id }
                           updateTask(id: "task-1", input: {title: "u"}) { id }
                           deleteTask(id: "task-1")
                           createMessage(input: {content: "m", receivers: ["user-2"]}) { id } })");
  // The count is 1 in all four lines, even for the created task. The document takes the store from
  // 1 task to 2 and back to 1, and the listener hears of the changes, in their order, once the
  // whole document has run. Delivery after each field would have given "task created task-2 of 2".
  EXPECT_EQ(seen, (std::vector<std::string>{"task created task-2 of 1", "task updated task-1 of 1",
                                            "task deleted task-1 of 1", "message added message-1 of 1"}));
}

// ---------------------------------------------------------------------------

TEST(SessionTest, QueueIsBoundedAndCloseWakesTheWriter) {
  // The last argument is the number of frames the queue may hold.
  Session s("id", "user-1", 2);
  std::string out;
  EXPECT_TRUE(s.Push("a"));
  EXPECT_TRUE(s.Push("b"));
  // A client that stops reading must not grow the queue without end.
  EXPECT_FALSE(s.Push("c"));
  // Overflowing closes the session and gives up the frames still queued: Wait reports Closed
  // although "a" and "b" were accepted. An ordinary Close() behaves differently, as the next
  // session shows.
  EXPECT_EQ(s.Wait(1ms, out), Session::Wake::Closed);

  Session t("id", "user-1", 8);
  // Idle means the time passed with nothing queued and the session still open.
  EXPECT_EQ(t.Wait(1ms, out), Session::Wake::Idle);
  t.Push("x");
  t.Push("y");
  t.Close();
  // Frames queued before the close still go out, all in one write.
  EXPECT_EQ(t.Wait(1ms, out), Session::Wake::Frames);
  EXPECT_EQ(out, "xy");
  EXPECT_EQ(t.Wait(1ms, out), Session::Wake::Closed);
  // A closed session refuses frames even though its queue has room.
  EXPECT_FALSE(t.Push("z"));

  Session u("id", "user-1", 8);
  // The waiter asks for 10 s while the test allows 2 s, so a pass means Close() woke it. It does
  // not matter whether Close() runs before or after the thread reaches Wait; both orders must give
  // Closed.
  auto waiter = std::async(std::launch::async, [&] {
    std::string o;
    return u.Wait(10s, o);
  });
  u.Close();
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Session::Wake::Closed);
}

TEST(SessionTest, BearerTokenParsing) {
  const struct {
    const char* header;
    const char* token;
  } cases[] = {{"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"Bearer   abc  ", "abc"},
               {"Bearer ", ""},       {"Basic abc", ""},     {"Bearerabc", ""},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    httplib::Request req;
    // The empty row stands for a request without the header, not for a header with an empty value.
    if (*c.header) req.set_header("Authorization", c.header);
    EXPECT_EQ(BearerToken(req), c.token);
  }
}

TEST(SessionTest, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "192.168.1.2", "example.test", "::"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
  Options o;
  o.host = "0.0.0.0";
  o.log = [](const std::string&) {};
  // The sandbox is constructed but never started, so no port is opened on the outside interfaces;
  // the host option alone switches the admin endpoints off.
  EXPECT_FALSE(Sandbox(o).AdminEnabled());
}

// ---------------------------------------------------------------------------
// A running sandbox on a random loopback port.

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Options{}); }

  // Starts a sandbox with the given options and remembers its port. A test that needs other
  // options resets sandbox_ first, so that the one from SetUp has gone before its replacement is
  // built. Lines logged by the earlier one stay in lines_.
  void start(Options o) {
    o.log = [this](const std::string& line) {
      // The server logs from its own threads while the test thread reads lines_ in Logged(), so
      // both sides take the lock.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
    sandbox_ = std::make_unique<Sandbox>(o);
    auto port = sandbox_->Start();
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = port.value();
  }

  // Polls, because a line may be written just after the response that the test has already seen.
  // The search covers everything logged since SetUp, so a fragment that appeared earlier in the
  // test matches at once.
  bool Logged(const std::string& fragment) {
    return tev::testing::Eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& l : lines_)
        if (l.find(fragment) != std::string::npos) return true;
      return false;
    });
  }

  httplib::Result Post(const std::string& path, const std::string& body, const std::string& token = "") {
    // A new client per post keeps requests independent of each other and of the open streams. With
    // both timeouts set, a server that hangs gives an empty result instead of blocking the test,
    // so callers check the result before they look into it.
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2s);
    c.set_read_timeout(5s);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return c.Post(path.c_str(), h, body, "application/json");
  }

  // Logs in over HTTP as the sandbox's own account and returns its bearer token, or an empty
  // string when the request fails or is refused. The default argument is the password a sandbox
  // has under default options.
  std::string Login(const std::string& password = "sandbox") {
    Json body{{"query", kLoginDocument}, {"variables", Json{{"email", "agent@tev.local"}, {"password", password}}}};
    auto res = Post("/query", Dump(body));
    if (!res || res->status != 200) return "";
    return ParseJson(res->body).value()["data"]["login"]["token"].get<std::string>();
  }

  // Opens a stream and returns its message path.
  std::string Connect(StreamReader& s, const std::string& token) {
    // Reading the endpoint event here is part of the job: after Connect() the next event on the
    // stream is the first answer or notification, as NextMessage() expects. An empty path means
    // that no event came.
    EXPECT_EQ(s.Open(port_, "/mcp", "Bearer " + token), 200) << s.head();
    auto e = s.Next();
    if (!e) return "";
    EXPECT_EQ(e->name, "endpoint");
    return e->data;
  }

  // Posts one JSON-RPC request and expects 202 Accepted with an empty body.
  void Send(const std::string& endpoint, const std::string& token, const Json& message) {
    // The 202 says only that the request was taken. Its answer arrives on the stream, so a caller
    // that wants it reads the stream next.
    auto res = Post(endpoint, Dump(message), token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202) << res->body;
    EXPECT_EQ(res->body, "");
  }

  static Json Request(int id, const std::string& method, Json params = nullptr) {
    Json r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // Null params leave the key out of the message instead of sending "params": null.
    if (!params.is_null()) r["params"] = std::move(params);
    return r;
  }

  // Calls a tool and returns its result.
  Json CallTool(StreamReader& s, const std::string& endpoint, const std::string& token, int id,
                const std::string& tool, const Json& args) {
    Send(endpoint, token, Request(id, "tools/call", Json{{"name", tool}, {"arguments", args}}));
    // The next message on the stream is taken for the answer. Notifications caused by the call
    // would come in between, so a test subscribed to them sends the request itself and reads both.
    Json m = s.NextMessage();
    EXPECT_EQ(m["id"], id) << Dump(m);
    return m["result"];
  }

  // mu_ and lines_ are declared before sandbox_ and so destroyed after it. The sandbox's log
  // callback uses both, possibly while its threads are shutting down, so moving them below
  // sandbox_ would let it touch destroyed members.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Sandbox> sandbox_;
  int port_ = 0;
};

TEST_F(SandboxTest, LoginRightAndWrong) {
  Json right{{"query", kLoginDocument}, {"variables", Json{{"email", "agent@tev.local"}, {"password", "sandbox"}}}};
  auto res = Post("/query", Dump(right));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Json body = ParseJson(res->body).value();
  std::string token = body["data"]["login"]["token"].get<std::string>();
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{32,}"));
  EXPECT_EQ(Dump(body["data"]["login"]["user"]), R"({"id":"user-1","email":"agent@tev.local"})");
  EXPECT_TRUE(Logged("login: agent@tev.local"));
  // Each login hands out a token of its own.
  EXPECT_NE(Login(), token);

  // One pair has the wrong password, the other the right password with a different address. Both
  // must get the same status and the same body, so the answer does not tell which half was wrong.
  for (const auto& [email, password] : {std::pair{"agent@tev.local", "wrong"}, std::pair{"alice@tev.local", "sandbox"}}) {
    SCOPED_TRACE(email + std::string("/") + password);
    Json wrong{{"query", kLoginDocument}, {"variables", Json{{"email", email}, {"password", password}}}};
    res = Post("/query", Dump(wrong));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, "{\"data\":null,\"errors\":[{\"message\":\"invalid email or password\"}]}\n");
  }

  // Without a token this endpoint serves login and nothing else: the well-formed tasks query is
  // refused with 401. The last row is a login lacking its password argument, which gets as far as
  // validation and so yields 400.
  const struct {
    const char* body;
    int status;
    const char* fragment;
  } bad[] = {{"not json", 400, "the body must be a JSON object"},
             {R"({"query": 5})", 400, "\"query\" must be a string"},
             {R"({"query": "{ tasks { id } }"})", 401, "Authentication required"},
             {R"({"query": "mutation { login(email: \"a\") { token } }"})", 400, "is required"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    res = Post("/query", b.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, b.status);
    auto parsed = ParseJson(res->body);
    ASSERT_TRUE(parsed.ok()) << res->body;
    EXPECT_THAT(parsed.value()["errors"][0].value("message", ""), HasSubstr(b.fragment));
  }
  // With a token the same endpoint answers other documents too.
  res = Post("/query", R"({"query": "{ me { email } }"})", token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"data\":{\"me\":{\"email\":\"agent@tev.local\"}}}\n");
}

TEST_F(SandboxTest, BearerChecks) {
  std::string token = Login();
  ASSERT_FALSE(token.empty());
  for (const char* auth : {"", "Bearer nope", "Basic abc", "Bearer "}) {
    SCOPED_TRACE(auth);
    StreamReader s;
    EXPECT_EQ(s.Open(port_, "/mcp", auth), 401);
  }
  StreamReader s;
  std::string endpoint = Connect(s, token);
  ASSERT_THAT(endpoint, HasSubstr("/mcp/message?sessionId="));
  // The statuses separate three refusals: a missing or wrong token gives 401 even with a valid
  // session path, an unknown session with a good token gives 404, and a path that names no session
  // gives 400.
  const struct {
    std::string path, token;
    int status;
  } posts[] = {{endpoint, "", 401},
               {endpoint, "nope", 401},
               {"/mcp/message?sessionId=0000", token, 404},
               {"/mcp/message", token, 400}};
  for (const auto& p : posts) {
    SCOPED_TRACE(p.path + " " + p.token);
    auto res = Post(p.path, Dump(Request(1, "ping")), p.token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, p.status);
  }
  // None of the refused requests reached the stream.
  Send(endpoint, token, Request(2, "ping"));
  EXPECT_EQ(s.NextMessage()["id"], 2);
}

TEST_F(SandboxTest, EndpointEventThenAnswersOnThatSessionsStream) {
  std::string token = Login();
  StreamReader a, b;
  // Open() is used here instead of Connect() because the test looks at the response head and at
  // the exact first bytes of the body.
  ASSERT_EQ(a.Open(port_, "/mcp", "Bearer " + token), 200);
  EXPECT_THAT(a.head(), HasSubstr("Content-Type: text/event-stream"));
  // The very first bytes of the stream are the endpoint event.
  auto first = a.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(a.body().rfind("event: endpoint\ndata: /mcp/message?sessionId=", 0), 0u) << a.body();
  std::string endpointA = first->data;
  std::string endpointB = Connect(b, token);
  ASSERT_NE(endpointA, endpointB);
  EXPECT_TRUE(Logged("stream opened: session"));

  // One request goes to each session with different ids before either stream is read, so an answer
  // delivered to the wrong stream would show up as the wrong id.
  Send(endpointA, token, Request(1, "initialize", Json{{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()}}));
  Send(endpointB, token, Request(7, "ping"));
  Json init = a.NextMessage();
  EXPECT_EQ(Dump(init),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{},"resources":{"subscribe":true}},"serverInfo":{"name":"tev-sandbox","version":"0.1.0"}}})");
  EXPECT_EQ(Dump(b.NextMessage()), R"({"jsonrpc":"2.0","id":7,"result":{}})");

  // A notification gets no answer; an unknown method gets -32601; ids keep their kind.
  Send(endpointA, token, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  Send(endpointA, token, Json{{"jsonrpc", "2.0"}, {"id", "x-1"}, {"method", "resources/read"}});
  Json unknown = a.NextMessage();
  EXPECT_EQ(unknown["id"], "x-1");
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_TRUE(Logged("notifications/initialized"));

  Send(endpointA, token, Request(2, "resources/list"));
  Json list = a.NextMessage()["result"]["resources"];
  ASSERT_EQ(list.size(), 4u);
  std::string uris;
  for (const auto& r : list) {
    EXPECT_FALSE(r.value("name", "").empty());
    EXPECT_FALSE(r.value("description", "").empty());
    uris += r["uri"].get<std::string>() + " ";
  }
  for (const char* word : {"taskCreated", "taskUpdated", "taskDeleted", "messageAdded"}) EXPECT_THAT(uris, HasSubstr(word));

  Send(endpointA, token, Request(3, "tools/list"));
  Json tools = a.NextMessage()["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_FALSE(t.value("description", "").empty());
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object());
    EXPECT_TRUE(t["inputSchema"]["required"].is_array());
  }
  // The comparison is on a list, so the order in which the tools are offered is fixed as well as
  // their names.
  EXPECT_EQ(names, (std::vector<std::string>{"introspect", "query", "mutate"}));

  const struct {
    Json params;
    const char* fragment;
  } bad[] = {{Json{{"name", "nope"}}, "Unknown tool: nope"},
             {Json{{"arguments", Json::object()}}, "\"name\" must be a string"},
             {Json{{"uri", "tev://events/none"}}, "unknown resource"}};
  int id = 10;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.fragment);
    // A row with a uri goes to resources/subscribe and the others to tools/call, so one table
    // covers the bad parameters of both methods.
    Send(endpointA, token, Request(id, c.params.contains("uri") ? "resources/subscribe" : "tools/call", c.params));
    Json m = a.NextMessage();
    // The id is raised here, after the request that used it has been answered, so the next row
    // sends a new one.
    EXPECT_EQ(m["id"], id++);
    EXPECT_EQ(m["error"]["code"], -32602);
    EXPECT_THAT(m["error"].value("message", ""), HasSubstr(c.fragment));
  }
  // A body that is not JSON has no id to answer under, so the refusal is the HTTP status of the
  // post and not an event on the stream.
  auto res = Post(endpointA, "{not json", token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(SandboxTest, ToolCalls) {
  std::string token = Login();
  StreamReader s;
  std::string endpoint = Connect(s, token);
  const struct {
    const char* tool;
    const char* args;
    bool isError;
    const char* fragment;
  } cases[] = {
      {"introspect", "{}", false, R"({"name":"createTask","type":"Task","args":[{"name":"input","type":"NewTask!"}])"},
      {"introspect", R"({"typeName": "Mutation"})", false, R"("name":"updateTask")"},
      {"introspect", R"({"typeName": "NewTask"})", false, R"({"name":"createdById","type":"ID!")"},
      {"introspect", R"({"typeName": "UpdateTaskInput"})", false, R"({"name":"statusId","type":"ID")"},
      {"introspect", R"({"typeName": "SortOrder"})", false, R"("values":["ASC","DESC"])"},
      {"introspect", R"({"typeName": "AuthPayload"})", true, "Unknown type \"AuthPayload\""},
      {"introspect", R"({"typeName": 3})", true, "\"typeName\" must be a string"},
      {"query", R"({"query": "{ me { id email } }"})", false, R"({"data":{"me":{"id":"user-1","email":"agent@tev.local"}}})"},
      {"query", R"({"query": "query ($id: ID!) { task(id: $id) { title } }", "variables": {"id": "task-1"}})", false,
       "Review the onboarding checklist"},
      {"query", R"({"query": "query ($id: ID!) { task(id: $id) { id } }", "variables": "{\"id\": \"task-1\"}"})", false,
       R"({"data":{"task":{"id":"task-1"}}})"},
      {"query", R"({"query": "{ tasks { id } }", "variables": 5})", true, "\"variables\" must be an object"},
      {"query", R"({"mutation": "{ tasks { id } }"})", true, "\"query\" is required"},
      {"query", R"({"query": "mutation { deleteTask(id: \"task-1\") }"})", true, "runs queries only"},
      {"query", R"({"query": "{ tasks { ...F } }"})", true, "Fragments are not supported"},
      {"query", R"([1, 2])", true, "the arguments must be an object"},
      {"mutate", R"({"mutation": "mutation { createMessage(input: {content: \"hi\", receivers: [\"user-2\"]}) { sender { id } } }"})",
       false, R"({"data":{"createMessage":{"sender":{"id":"user-1"}}}})"},
      {"mutate", R"({"mutation": "}{"})", true, "Syntax Error"},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    Json result = CallTool(s, endpoint, token, id++, c.tool, ParseJson(c.args).value());
    // A tool that fails still returns a normal result, with isError set and the reason in its
    // text; a JSON-RPC error is what an unknown tool gets. With such an error "result" would be
    // null and the test would stop here.
    ASSERT_TRUE(result.is_object()) << Dump(result);
    ASSERT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    // A missing isError counts as false, so a successful result may leave it out.
    EXPECT_EQ(result.value("isError", false), c.isError) << Dump(result);
    EXPECT_THAT(result["content"][0].value("text", ""), HasSubstr(c.fragment));
  }
  EXPECT_TRUE(Logged("tool call mutate: mutation { createMessage"));
}

TEST_F(SandboxTest, NotificationAfterSubscribeFromToolAndAdmin) {
  std::string token = Login();
  StreamReader s;
  std::string endpoint = Connect(s, token);
  Send(endpoint, token, Request(1, "resources/subscribe", Json{{"uri", "tev://events/taskCreated"}}));
  EXPECT_EQ(Dump(s.NextMessage()), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // The changed object travels as JSON text inside the JSON notification, so it is parsed a second
  // time. A failed ASSERT in here leaves the lambda only; the test itself goes on.
  auto expectCreated = [&](const std::string& title) {
    Json n = s.NextMessage();
    EXPECT_EQ(n["method"], "notifications/resources/updated");
    EXPECT_FALSE(n.contains("id"));
    EXPECT_EQ(n["params"]["uri"], "tev://events/taskCreated");
    EXPECT_EQ(n["params"]["contents"]["uri"], "tev://events/taskCreated");
    EXPECT_EQ(n["params"]["contents"]["mimeType"], "application/json");
    auto task = ParseJson(n["params"]["contents"].value("text", ""));
    ASSERT_TRUE(task.ok());
    EXPECT_EQ(task.value()["title"], title);
    EXPECT_EQ(task.value()["status"]["label"], "todo");
  };

  // Through the tool: the notification and the tool's own answer both arrive.
  Send(endpoint, token,
       Request(2, "tools/call",
               Json{{"name", "mutate"},
                    {"arguments", Json{{"mutation", R"(mutation { createTask(input: {title: "Via tool", content: "c", createdById: "user-1", priority: "high"}) { id } })"}}}}));
  // The order is part of the check: the notification for the created task reaches the stream
  // before the answer to the tool call that created it.
  expectCreated("Via tool");
  EXPECT_EQ(s.NextMessage()["id"], 2);

  // A message is not what this session subscribed to, so only the task follows.
  auto res = Post("/admin/messages", R"({"content": "unsubscribed"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  res = Post("/admin/tasks", R"({"title": "Via admin"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  expectCreated("Via admin");
  // The number follows from the store's history: task-1 is seeded, task-2 came through the tool,
  // so the admin request creates task-3.
  EXPECT_TRUE(Logged("store: task created task-3 \"Via admin\" (notified 1 stream(s))"));

  // After unsubscribing, a new task no longer reaches the stream.
  Send(endpoint, token, Request(3, "resources/unsubscribe", Json{{"uri", "tev://events/taskCreated"}}));
  EXPECT_EQ(s.NextMessage()["id"], 3);
  Post("/admin/tasks", R"({"title": "Nobody listens"})");
  // The ping serves as a marker. A notification for the task posted just before would arrive ahead
  // of its answer, so reading id 4 next shows that none was sent, without waiting out a timeout.
  Send(endpoint, token, Request(4, "ping"));
  EXPECT_EQ(s.NextMessage()["id"], 4);
}

TEST_F(SandboxTest, AdminUpdateAndStatuses) {
  std::string token = Login();
  StreamReader s;
  std::string endpoint = Connect(s, token);
  Send(endpoint, token, Request(1, "resources/subscribe", Json{{"uri", "tev://events/taskUpdated"}}));
  // Takes the answer to the subscription off the stream, so that the next message read is the
  // notification.
  s.NextMessage();
  // The admin endpoint takes a status by its label and ignores case: "In Progress" matches "in
  // progress", which is status-2.
  auto res = Post("/admin/tasks/task-1", R"({"status": "In Progress", "title": "Renamed"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Json n = s.NextMessage();
  EXPECT_EQ(n["params"]["uri"], "tev://events/taskUpdated");
  Json task = ParseJson(n["params"]["contents"].value("text", "")).value();
  EXPECT_EQ(task["title"], "Renamed");
  EXPECT_EQ(task["status"]["id"], "status-2");

  const struct {
    const char* path;
    const char* body;
    int status;
    const char* fragment;
  } bad[] = {{"/admin/tasks/task-1", R"({"status": "blocked"})", 400, "unknown status \"blocked\""},
             {"/admin/tasks/task-9", R"({"title": "x"})", 404, "task \"task-9\" not found"},
             {"/admin/tasks", R"({"title": ""})", 400, "must not be empty"},
             {"/admin/messages", R"({})", 400, "must not be empty"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path + std::string(" ") + b.body);
    res = Post(b.path, b.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, b.status);
    auto parsed = ParseJson(res->body);
    ASSERT_TRUE(parsed.ok()) << res->body;
    EXPECT_THAT(parsed.value().value("error", ""), HasSubstr(b.fragment));
  }
}

TEST_F(SandboxTest, DropStreamsEndsStreamPromptly) {
  std::string token = Login();
  StreamReader a, b;
  Connect(a, token);
  std::string endpointB = Connect(b, token);
  ASSERT_EQ(sandbox_->mcp().StreamCount(), 2u);
  auto res = Post("/admin/drop-streams", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"dropped\":2}\n");
  // Both streams end with the closing chunk, long before any keep-alive.
  EXPECT_TRUE(a.WaitEnd(2s));
  EXPECT_TRUE(b.WaitEnd(2s));
  EXPECT_EQ(sandbox_->mcp().StreamCount(), 0u);
  EXPECT_TRUE(Logged("stream closed: session"));
  // The dropped session is gone for its requests too; a new stream works.
  res = Post(endpointB, Dump(Request(1, "ping")), token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  StreamReader c;
  std::string endpointC = Connect(c, token);
  Send(endpointC, token, Request(2, "ping"));
  EXPECT_EQ(c.NextMessage()["id"], 2);
}

TEST_F(SandboxTest, StopEndsOpenStreamsAndReturns) {
  std::string token = Login();
  StreamReader s;
  Connect(s, token);
  // Stop() runs on another thread so that the test can put a limit on it; called directly, a hang
  // would block the test with no message.
  auto stopped = std::async(std::launch::async, [&] { sandbox_->Stop(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop hung on an open stream";
  EXPECT_TRUE(s.WaitEnd(2s));
  // Stopping again is harmless.
  sandbox_->Stop();
}

TEST_F(SandboxTest, IdleStreamGetsPing) {
  // The sandbox from SetUp pings at the default interval, far too slow for a test, so it is
  // replaced by one that pings after 30 ms.
  sandbox_.reset();
  Options o;
  o.keepAlive = 30ms;
  start(o);
  std::string token = Login();
  StreamReader s;
  std::string endpoint = Connect(s, token);
  ASSERT_TRUE(tev::testing::Eventually([&] {
    // Called for its side effect of reading the socket: pings carry no event name, so Next() skips
    // them and gives up after 50 ms, but their text collects in body().
    s.Next(50ms);
    return s.body().find(": ping\n\n") != std::string::npos;
  }));
  // Pings do not disturb the events around them.
  Send(endpoint, token, Request(1, "ping"));
  EXPECT_EQ(s.NextMessage()["id"], 1);
}

// The socket is found without looking at any other descriptor of the process
// (scanning them raced other threads closing and opening theirs).
TEST(ConnectionServerTest, HandlersLearnTheSocketOfTheirOwnConnection) {
  ConnectionServer server;
  server.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
    // Asks for the descriptor from inside the handler, on the thread that is serving this
    // connection. Elsewhere there is no current connection and the answer is -1, as the end of the
    // test checks.
    int fd = ConnectionFd();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The connections are open side by side from one address, so their client ports differ.
    // Comparing the socket's peer port with the one the request reports therefore exposes a
    // descriptor that belongs to another connection.
    bool matches = fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                   ntohs(peer.sin_port) == req.remote_port;
    res.set_content(matches ? "match" : "fd " + std::to_string(fd), "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  // The listener thread needs a moment to start; requests sent and stop() called before the server
  // runs would make the result depend on timing.
  ASSERT_TRUE(tev::testing::Eventually([&] { return server.is_running(); }));
  std::vector<std::future<std::string>> answers;
  // Eight clients at once give the server several connections to confuse; one after another, even
  // a single shared descriptor could pass.
  for (int i = 0; i < 8; i++)
    answers.push_back(std::async(std::launch::async, [port] {
      httplib::Client c("127.0.0.1", port);
      auto res = c.Get("/whoami");
      return res ? res->body : std::string("no reply");
    }));
  for (auto& a : answers) EXPECT_EQ(a.get(), "match");
  EXPECT_EQ(ConnectionFd(), -1);
  server.stop();
  listener.join();
}

// Each reconnection attempt of an agent opens a stream and drops it; waiting
// for a ping to notice held one server worker per attempt for 15 seconds.
TEST_F(SandboxTest, ClientThatHangsUpIsForgottenWithoutWaitingForAPing) {
  std::string token = Login();
  for (int i = 0; i < 3; i++) {
    StreamReader s;
    Connect(s, token);
    // Exactly one stream in every round also shows that the stream of the round before has been
    // forgotten.
    ASSERT_EQ(sandbox_->mcp().StreamCount(), 1u);
    s.Disconnect();
    // The limit of 3 s is below the ping interval, so the server has to notice the closed socket
    // by itself and not through a ping it failed to write.
    EXPECT_TRUE(tev::testing::Eventually([&] { return sandbox_->mcp().StreamCount() == 0; }, 3s));
  }
  EXPECT_TRUE(Logged("stream closed: session"));
}

// ---------------------------------------------------------------------------

Json Chat(std::vector<Json> messages, Json tools = Json::array()) {
  Json r{{"model", "gpt-test"}, {"messages", messages}};
  // With no tools the key is left out, which is the request a client sends when it offers none;
  // the "no tools offered" case depends on it.
  if (!tools.empty()) r["tools"] = tools;
  return r;
}

Json FunctionTool(const std::string& name) {
  return Json{{"type", "function"},
              {"function", Json{{"name", name}, {"parameters", Json{{"type", "object"}}}}}};
}

// The task title contains quotes that are escaped inside the event's JSON. They have to survive
// being parsed out of the prompt, quoted as a GraphQL string and quoted again in the tool call's
// arguments, and the note's title is checked for them.
const char* kEventPrompt =
    "A task created event was received.\n\nEvent URI: tev://events/taskCreated\nEvent Data: "
    "{\"id\":\"task-2\",\"title\":\"Write \\\"release\\\" notes\"}\n\nPlease process this event appropriately. You can "
    "use the available tools to query for more information or take actions.";

TEST(ScriptedModelTest, Answers) {
  // Both ids exist in a newly seeded store, so the mutation the model writes can be run for real
  // further down.
  ScriptedModel model("user-1", "service-1");
  Json sys{{"role", "system"}, {"content", "Today is 2025-01-01."}};
  Json event{{"role", "user"}, {"content", kEventPrompt}};
  // The mutate tool has a prefix and stands last, so the model has to pick it by the end of its
  // name and then call it by the full name it was offered under.
  Json tools = Json::array({FunctionTool("introspect"), FunctionTool("query"), FunctionTool("tev_mutate")});

  // Connectivity test.
  ModelReply hello = model.Reply("Bearer k", Dump(Chat({Json{{"role", "user"}, {"content", "Hello"}}})));
  ASSERT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body["object"], "chat.completion");
  EXPECT_EQ(hello.body["model"], "gpt-test");
  EXPECT_EQ(hello.body["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(hello.body["choices"][0]["message"]["role"], "assistant");
  EXPECT_FALSE(hello.body["choices"][0]["message"].value("content", "").empty());
  EXPECT_GT(hello.body["usage"]["total_tokens"].get<int>(), 0);

  // First event turn: one call of the tool whose name ends with "mutate".
  ModelReply first = model.Reply("Bearer k", Dump(Chat({sys, event}, tools)));
  ASSERT_EQ(first.status, 200);
  const Json& choice = first.body["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  ASSERT_EQ(choice["message"]["tool_calls"].size(), 1u);
  const Json& call = choice["message"]["tool_calls"][0];
  EXPECT_EQ(call["type"], "function");
  EXPECT_EQ(call["function"]["name"], "tev_mutate");
  // The arguments are a string holding JSON, not a JSON object, so they need a parse of their own.
  auto args = ParseJson(call["function"].value("arguments", ""));
  ASSERT_TRUE(args.ok());
  std::string mutation = args.value()["mutation"];

  // The mutation is a real createNote that names the event and the task.
  Store store("agent@tev.local");
  // Running the mutation proves more than matching its text would: it has to parse, pass
  // validation and refer to a user and a service that exist. Its result then serves as the tool's
  // answer in the final turn.
  ExecResult r = RunDoc(store, mutation, nullptr, Accept::MutationOnly);
  ASSERT_FALSE(r.hasErrors) << mutation << "\n" << Dump(r.body);
  Note note = store.Run([](StoreData& d) { return d.notes.at(0); });
  EXPECT_EQ(note.userId, "user-1");
  EXPECT_EQ(note.serviceId, "service-1");
  EXPECT_THAT(note.title, HasSubstr("task created"));
  EXPECT_THAT(note.title, HasSubstr("Write \"release\" notes"));
  EXPECT_THAT(note.content, HasSubstr("tev://events/taskCreated"));

  // Final turn, once a tool message is present.
  Json assistant = choice["message"];
  // The message repeats the id of the call it answers, and its content is the real result, from
  // which the model's closing sentence takes "note-1".
  Json toolMsg{{"role", "tool"}, {"tool_call_id", call["id"]}, {"content", Dump(r.body)}};
  ModelReply last = model.Reply("Bearer k", Dump(Chat({sys, event, assistant, toolMsg}, tools)));
  EXPECT_EQ(last.body["choices"][0]["finish_reason"], "stop");
  EXPECT_THAT(last.body["choices"][0]["message"].value("content", ""), HasSubstr("note-1"));
  // The same conversation with a failed tool: the closing turn has to report the error and not
  // claim that a note was written.
  toolMsg["content"] = "Error: connection closed";
  last = model.Reply("Bearer k", Dump(Chat({sys, event, assistant, toolMsg}, tools)));
  EXPECT_THAT(last.body["choices"][0]["message"].value("content", ""), HasSubstr("the tool reported: Error"));

  const struct {
    const char* name;
    const char* auth;
    Json request;
    int status;
    const char* fragment;  // in the content, or in the error message
  } others[] = {
      {"no tools offered", "Bearer k", Chat({sys, event}), 200, "no mutate tool"},
      {"any other conversation", "Bearer k", Chat({Json{{"role", "user"}, {"content", "What is 2+2?"}}}), 200,
       "scripted model"},
      {"content as parts", "Bearer k", Chat({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "Hello"}}})}}}),
       200, "ready"},
      {"no key", "", Chat({Json{{"role", "user"}, {"content", "Hello"}}}), 401, "Missing bearer"},
      {"empty key", "Bearer ", Chat({Json{{"role", "user"}, {"content", "Hello"}}}), 401, "Missing bearer"},
      {"no messages", "Bearer k", Json{{"model", "m"}}, 400, "\"messages\""},
      {"model of the wrong type", "Bearer k", Json{{"model", 5}, {"messages", Json::array({Json{{"role", "user"}, {"content", "Hello"}}})}},
       400, "could not be read"},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    ModelReply r2 = model.Reply(c.auth, Dump(c.request));
    EXPECT_EQ(r2.status, c.status) << Dump(r2.body);
    // Successful replies and refusals keep their text in different places, so the status decides
    // where the fragment is looked for.
    std::string text = c.status == 200 ? r2.body["choices"][0]["message"].value("content", "")
                                       : r2.body["error"].value("message", "");
    EXPECT_THAT(text, HasSubstr(c.fragment));
    if (c.status == 200) {
      EXPECT_EQ(r2.body["choices"][0]["finish_reason"], "stop");
    }
  }
  EXPECT_EQ(model.Reply("Bearer k", "{not json").status, 400);
}

TEST(ScriptedModelTest, ARequiredKeyRejectsEveryOther) {
  ScriptedModel model("user-1", "service-1", "right-key");
  std::string hello = Dump(Chat({Json{{"role", "user"}, {"content", "Hello"}}}));
  const struct {
    const char* auth;
    int status;
    const char* message;
  } cases[] = {
      {"Bearer right-key", 200, ""},
      {"Bearer wrong-key", 401, "Incorrect API key provided"},
      {"Bearer right-key2", 401, "Incorrect API key provided"},
      {"Bearer right", 401, "Incorrect API key provided"},
      {"", 401, "Missing bearer authentication in header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    ModelReply r = model.Reply(c.auth, hello);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"].value("message", ""), c.message);
      EXPECT_EQ(r.body["error"].value("code", ""), "invalid_api_key");
    }
  }
}

TEST(ScriptedModelTest, GraphQLStringRoundTrips) {
  // The texts cover what a quoted string has to escape: quotes, backslashes, line breaks, tabs and
  // a bare control character. The space in the last one ends the hex escape; without it, the c
  // that follows would be read as a third hex digit.
  const char* texts[] = {"plain", "quote \" and backslash \\", "line\nfeed\ttab\r", "\x01 ctl"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    Store store("agent@tev.local");
    // The text goes through GraphQLString into a document and comes back by way of the lexer and
    // the store, so the writer and the reader of escapes are checked against each other.
    ExecResult r = RunDoc(store, "mutation { createNote(input: {title: " + GraphQLString(t) +
                                  ", content: \"\", userId: \"user-1\", serviceId: \"service-1\"}) { title } }");
    ASSERT_FALSE(r.hasErrors) << Dump(r.body);
    EXPECT_EQ(r.body["data"]["createNote"]["title"], t);
  }
}

TEST_F(SandboxTest, ModelOverHttpAndNoModel) {
  // No key has been set for this sandbox, so any non-empty bearer token is accepted, while the
  // request below without one still gets 401.
  auto res = Post("/v1/chat/completions", Dump(Chat({Json{{"role", "user"}, {"content", "Hello"}}})), "sk-anything");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("application/json"));
  EXPECT_EQ(ParseJson(res->body).value()["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(Logged("model: connectivity test"));
  res = Post("/v1/chat/completions", Dump(Chat({Json{{"role", "user"}, {"content", "Hello"}}})));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_THAT(res->body, HasSubstr("\"error\""));

  sandbox_.reset();
  Options o;
  // With the model switched off its path does not exist: the same request that got 200 above now
  // gets 404.
  o.model = false;
  start(o);
  res = Post("/v1/chat/completions", Dump(Chat({Json{{"role", "user"}, {"content", "Hello"}}})), "sk-anything");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// The scripted model's mutation, sent through the sandbox's own tool, writes
// the note and the final turn names it: the loop an agent runs, by hand.
TEST_F(SandboxTest, ModelAndToolsCloseTheEventLoop) {
  std::string token = Login();
  StreamReader s;
  std::string endpoint = Connect(s, token);
  Json event{{"role", "user"}, {"content", kEventPrompt}};
  Json tools = Json::array({FunctionTool("mutate")});
  auto res = Post("/v1/chat/completions", Dump(Chat({event}, tools)), "k");
  ASSERT_TRUE(res);
  Json assistant = ParseJson(res->body).value()["choices"][0]["message"];
  Json call = assistant["tool_calls"][0];
  // The arguments the model wrote are passed on unchanged, so the model's output has to fit the
  // tool's input without any help from the test.
  Json result = CallTool(s, endpoint, token, 1, "mutate", ParseJson(call["function"].value("arguments", "")).value());
  ASSERT_FALSE(result.value("isError", false)) << Dump(result);
  std::string text = result["content"][0]["text"];
  EXPECT_THAT(text, HasSubstr("\"id\":\"note-1\""));

  Json toolMsg{{"role", "tool"}, {"tool_call_id", call["id"]}, {"content", text}};
  res = Post("/v1/chat/completions", Dump(Chat({event, assistant, toolMsg}, tools)), "k");
  ASSERT_TRUE(res);
  EXPECT_THAT(ParseJson(res->body).value()["choices"][0]["message"].value("content", ""), HasSubstr("note-1"));
  // One note in total: the tool call wrote it, and the final turn added nothing.
  EXPECT_EQ(sandbox_->store().Run([](StoreData& d) { return d.notes.size(); }), 1u);
}

// ---------------------------------------------------------------------------

TEST_F(SandboxTest, CommandLine) {
  const std::string url = "--url=" + sandbox_->URL();
  // The rows run in order against one sandbox and build on each other: the first creates task-2,
  // the next two change its status and title, and "show" expects the outcome of both. The exit
  // statuses are 0 for success, 1 when the request or the address fails, and 2 when the command
  // line itself is wrong.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // fragment of standard output
    const char* err;  // fragment of standard error
  } cases[] = {
      {{url, "task", "create", "Write release notes"}, 0, "Created task task-2 \"Write release notes\" (todo)", ""},
      {{"task", "update", "task-2", "--status", "done", "--url", sandbox_->URL()}, 0,
       "Updated task task-2 \"Write release notes\" (done)", ""},
      {{url, "task", "update", "task-2", "--title", "Release notes v2"}, 0, "\"Release notes v2\" (done)", ""},
      {{url, "message", "send", "Can you look at task-2?"}, 0, "Sent message message-1 from Alice Martin", ""},
      {{url, "show"}, 0, "task-2  [done] Release notes v2", ""},
      {{url, "show"}, 0, "Can you look at task-2?", ""},
      {{url, "drop-streams"}, 0, "Dropped 0 stream(s)", ""},
      {{url, "task", "update", "task-2", "--status", "blocked"}, 1, "", "unknown status \"blocked\""},
      {{url, "task", "update", "task-99", "--title", "x"}, 1, "", "task \"task-99\" not found"},
      {{url, "task", "update", "task-2"}, 2, "", "needs --title or --status"},
      {{url, "task", "create"}, 2, "", "needs one TITLE"},
      {{url, "frobnicate"}, 2, "", "unknown command \"frobnicate\""},
      {{url, "show", "--colour", "red"}, 2, "", "unknown option --colour"},
      {{"--url", "ftp://x", "show"}, 1, "", "must start with http://"},
      {{"--url", "http://127.0.0.1", "show"}, 1, "", "needs a port"},
      {{"--help"}, 0, "tev-sandbox serve", ""},
      {{}, 2, "", "no command"},
      {{"serve", "--port", "abc"}, 2, "", "--port needs a number"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::ostringstream out, err;
    // The arguments leave out the program's name, and output goes to the two string streams, so
    // the commands run inside the test process.
    EXPECT_EQ(RunCommand(c.args, out, err), c.status) << out.str() << err.str();
    // An empty fragment matches any text, so a row that gives "" makes no claim about that stream.
    EXPECT_THAT(out.str(), HasSubstr(c.out));
    EXPECT_THAT(err.str(), HasSubstr(c.err));
  }
}

TEST_F(SandboxTest, CommandLineFindsTheSandboxThroughTheEnvironment) {
  std::ostringstream out, err;
  ::unsetenv("TEV_SANDBOX_URL");
  // With neither --url nor the variable there is no address to try. The message has to name the
  // variable, so that the user learns how to supply one.
  EXPECT_EQ(RunCommand({"show"}, out, err), 1);
  EXPECT_THAT(err.str(), HasSubstr("TEV_SANDBOX_URL"));
  ::setenv("TEV_SANDBOX_URL", sandbox_->URL().c_str(), 1);
  EXPECT_EQ(RunCommand({"show"}, out, err), 0) << err.str();
  ::unsetenv("TEV_SANDBOX_URL");
  EXPECT_THAT(out.str(), HasSubstr("Review the onboarding checklist"));

  // A sandbox that is gone is reported, not waited for.
  std::string gone = sandbox_->URL();
  // The address was copied beforehand, since the object that knows it is destroyed here. Nothing
  // listens on the port afterwards, so connecting fails quickly.
  sandbox_.reset();
  // The first pair of streams still holds the earlier output; new ones make sure the message comes
  // from this command.
  std::ostringstream out2, err2;
  EXPECT_EQ(RunCommand({"--url", gone, "show"}, out2, err2), 1);
  EXPECT_THAT(err2.str(), HasSubstr("cannot reach the sandbox"));
}

// ---------------------------------------------------------------------------
// The program itself, run as a child.

// Killed and reaped on every way out of the test.
class Child {
 public:
  // Starts the program with its standard error going to a file, which the test reads as the log.
  // The first argument must be a full path, as posix_spawn does not search PATH. If starting
  // fails, pid_ stays -1, and neither the destructor nor the test's own check takes that for a
  // running child.
  Child(const std::vector<std::string>& args, const std::string& stderrPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncating matters because both signals in the test use the same log name; old lines could
    // otherwise satisfy the checks of the second run.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the call. posix_spawn wants them
    // non-const and needs the null pointer below to find the end of the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // Once Wait() has reaped the child, its pid may belong to another process, so exited_ keeps
    // the destructor from killing that one.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it has not ended within the time.
  int Wait(std::chrono::milliseconds timeout) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // ended, so polling gives a wait with a time limit. The successful call also reaps the child.
    bool done = tev::testing::Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!done) return -1;
    exited_ = true;
    // Follows the shell's convention for a death by signal: SIGTERM is 15 and gives 143. A program
    // that was simply killed by the signal therefore cannot be mistaken for one that caught it and
    // exited with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A file that does not exist reads as an empty string. The test below relies on that both to wait
// for the port file to appear and to check that it has been removed.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ServeProgramTest, StopsCleanlyOnSignal) {
  const std::string program = std::string(TEV_BUILD_DIR) + "/tev-sandbox";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string dir = ::testing::TempDir();
    // The process id keeps test programs running at the same time from using each other's files.
    const std::string portFile = dir + "sandbox-port-" + std::to_string(::getpid());
    const std::string log = dir + "sandbox-log-" + std::to_string(::getpid());
    // Text in the port file is the sign that the program is ready, so a file left by an earlier
    // run would give a stale port.
    std::remove(portFile.c_str());
    Child child({program, "serve", "--port", "0", "--port-file", portFile, "--password", "pw"}, log);
    ASSERT_GT(child.pid(), 0);
    // Port 0 lets the system choose a free port, and the port file is how the test learns which
    // one. If it never appears, the program's log is shown, since that is where the reason will
    // be.
    ASSERT_TRUE(tev::testing::Eventually([&] { return !ReadFile(portFile).empty(); })) << ReadFile(log);
    int port = std::stoi(ReadFile(portFile));
    std::string first = ReadFile(log).substr(0, ReadFile(log).find('\n'));
    EXPECT_THAT(first, HasSubstr("tev-sandbox listening on http://127.0.0.1:" + std::to_string(port) +
                                 " (loopback only; a development tool)"));

    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5s);
    Json login{{"query", kLoginDocument}, {"variables", Json{{"email", "agent@tev.local"}, {"password", "pw"}}}};
    auto res = c.Post("/query", Dump(login), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::string token = ParseJson(res->body).value()["data"]["login"]["token"];
    StreamReader stream;
    ASSERT_EQ(stream.Open(port, "/mcp", "Bearer " + token), 200);
    // Waiting for the endpoint event makes sure the server has really opened the stream before the
    // signal goes out; otherwise the test might stop a program that had nothing open.
    ASSERT_TRUE(stream.Next());

    // An open stream must not keep the program from stopping.
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    EXPECT_EQ(child.Wait(5s), 0) << ReadFile(log);
    EXPECT_TRUE(stream.WaitEnd(2s));
    // Clients find the port through this file, so it has to go when the program stops; one left
    // behind would send them to a port nobody serves.
    EXPECT_TRUE(ReadFile(portFile).empty()) << "the port file outlived the program";
    EXPECT_THAT(ReadFile(log), HasSubstr("stream closed: session"));
    EXPECT_THAT(ReadFile(log), HasSubstr("tev-sandbox stopped"));
    std::remove(log.c_str());
  }
}

}  // namespace
}  // namespace tev::sandbox
