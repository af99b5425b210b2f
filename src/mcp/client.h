// The MCP protocol client, written once over any Transport: initialize with its
// initialized notification, tools, resources, the intake of notifications, and
// the answers to the peer's own requests (ping, roots/list; -32601 for the rest).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "mcp/jsonrpc.h"
#include "mcp/records.h"
#include "mcp/tool_client.h"
#include "mcp/transport.h"

namespace tev {

using NotificationQueue = Queue<StreamNotification>;

// The hand-over from the stream's reader to the notification intake is bounded by
// what its items weigh: each its size on the stream plus this much for the record.
constexpr size_t kMaxWaitingNotificationBytes = 16 * 1024 * 1024;
constexpr size_t kNotificationRecordBytes = 64;

// Whether the peer's notifications are kept for a reader of Notifications().
enum class Notices { kIgnore, kQueue };

// Answers to the peer's requests wait for the answering thread in a queue this long;
// a request that finds it full goes unanswered, with a line.
constexpr size_t kMaxWaitingAnswers = 64;

// Subscriptions sent and waiting for their answers at once, at most.
constexpr size_t kMaxSubscriptionsInFlight = 8;

// A listing follows the server's cursors for at most this many pages.
constexpr size_t kMaxListPages = 1000;

// The longest the send of one notifications/cancelled after a time-out may take.
constexpr std::chrono::milliseconds kCancelSendBound{1000};
// The longest Close spends telling the server of the requests it abandons.
constexpr std::chrono::milliseconds kShutdownCancelBound{500};
// One server's tools: at most this many, in at most this many bytes of
// tools/list responses over all pages; a larger list fails.
constexpr size_t kMaxListedTools = 10000;
constexpr size_t kMaxListedToolBytes = 16 * 1024 * 1024;

class MCPClient : public ToolClient, private Inbox {
 public:
  explicit MCPClient(std::unique_ptr<Transport> transport, Notices notices = Notices::kIgnore);
  ~MCPClient() override;
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // Starts the transport: opens the stream or starts the child.
  Status Connect();
  // Also sends the initialized notification after a successful initialize.
  Result<InitializeResult> Initialize();
  Result<std::vector<Tool>> ListTools();
  // Carries the request's id as its progress token: the server's progress keeps
  // the call waiting, up to the transport's max call time.
  Result<CallToolResult> CallTool(const std::string& name, const json& arguments) override;
  Result<std::vector<Resource>> ListResources();
  Status SubscribeResource(const std::string& uri);
  // Subscribes to every one of uris, with up to kMaxSubscriptionsInFlight
  // waiting for their answers at once; the requests are sent in list order.
  // done(i, status) is called on this thread in list order, as soon as uris[i]
  // and every one before it are answered.
  void SubscribeResources(const std::vector<std::string>& uris,
                          const std::function<void(size_t i, const Status& status)>& done);
  Result<ReadResourceResult> ReadResource(const std::string& uri);
  // Called on the reader's thread for each notifications/tools/list_changed, so it
  // must return at once; may be set while the stream runs. Null for none.
  void OnToolsChanged(std::function<void()> hook);
  // Repeatable, from any thread: fails every waiting request at once, after
  // telling the server of each one (notifications/cancelled, reason "shutdown";
  // all within kShutdownCancelBound).
  Status Close() override;

  // With Notices::kQueue, the peer's messages that are not responses, parsed.
  // Never blocks the reader: when the waiting items would weigh more than
  // kMaxWaitingNotificationBytes, a message is dropped and counted in a
  // DropTally, whose marker item is put in at the first drop of a run. Closed
  // when the stream ends. Null with Notices::kIgnore.
  std::shared_ptr<NotificationQueue> Notifications() const { return notifications_; }

  Transport& transport() { return *transport_; }

 private:
  // The params of a request, encoded for its id.
  using ParamsFor = std::function<std::optional<std::string>(int64_t id)>;
  enum class Progress { kNone, kKeepsAlive };
  class SendTurns;
  // A request's place among requests sent in turn: it takes its id and is
  // sent once every one before it is sent.
  struct Turn {
    SendTurns* turns;
    size_t index;
  };
  class InTurn;
  // replyBytes, when given, gets the size of the response as it was read.
  Result<json> request(std::string_view method, const std::optional<std::string>& params,
                       size_t* replyBytes = nullptr, const Turn* turn = nullptr);
  Result<json> request(std::string_view method, const ParamsFor& params, Progress progress,
                       size_t* replyBytes = nullptr, const Turn* turn = nullptr);
  Result<json> callOnce(std::string_view method, const ParamsFor& params, Progress progress, size_t* replyBytes,
                        InTurn& turn);
  Status subscribe(const std::string& uri, const Turn* turn);
  void cancelAbandoned();
  // How much a listing may gather over all its pages.
  struct ListBounds {
    const char* member;  // of each page's result, counted before it is decoded
    const char* noun;    // for the error
    size_t items = SIZE_MAX;
    size_t bytes = SIZE_MAX;
  };
  // Every page of a list, each next one asked for with the cursor the one before gave.
  template <typename Page, typename Item>
  Result<std::vector<Item>> listAll(std::string_view method, std::vector<Item> Page::*items, const ListBounds& bounds);
  Result<InitializeResult> initialize();
  Status renew(uint64_t expired);
  std::function<Status(const std::string&)> sender(Outgoing kind);

  void Take(StreamNotification item) override;
  void End() override;
  // Queues the answer for answerRequests, whose thread starts with the first one:
  // an HTTP reader runs inside its transfer and must not send from there.
  void Request(json message) override;
  void answerRequests();
  void stopAnswering();

  std::shared_ptr<NotificationQueue> notifications_;
  std::mutex hookMu_;  // the hook's change against its call on the reader
  std::function<void()> toolsChanged_;
  // Shared with the markers, which may outlive the client in the consumer's hands.
  std::shared_ptr<DropTally> drops_ = std::make_shared<DropTally>();
  std::mutex initMu_;   // one initialize at a time
  std::atomic<uint64_t> sessions_{0};  // initializes that succeeded
  struct Answer {
    std::string method;  // of the request, for the log
    std::string body;
  };
  Queue<Answer> answers_{kMaxWaitingAnswers};
  std::mutex answererMu_;  // the thread's start against its stop
  bool answering_ = true;  // false once stopped: no thread starts any more
  std::thread answerer_;
  // Last, so that it goes first: its readers hand messages to this object.
  std::unique_ptr<Transport> transport_;
};

}  // namespace tev
