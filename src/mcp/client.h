// The MCP protocol client, written once over any Transport: initialize with its
// initialized notification, tools, resources, and the intake of notifications.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  Result<CallToolResult> CallTool(const std::string& name, const json& arguments) override;
  Result<std::vector<Resource>> ListResources();
  Status SubscribeResource(const std::string& uri);
  // Repeatable, from any thread: fails every waiting request at once.
  Status Close() override;

  // With Notices::kQueue, the peer's messages that are not responses, parsed.
  // Never blocks the reader: when the waiting items would weigh more than
  // kMaxWaitingNotificationBytes, a message is dropped and counted in the
  // DroppedBefore of the next item (or of an empty last item when the stream
  // ends). Closed when the stream ends. Null with Notices::kIgnore.
  std::shared_ptr<NotificationQueue> Notifications() const { return notifications_; }

  Transport& transport() { return *transport_; }

 private:
  Result<json> request(std::string_view method, const std::optional<std::string>& params);
  Result<InitializeResult> initialize();
  Status renew(uint64_t expired);
  std::function<Status(const std::string&)> sender(Outgoing kind);

  void Take(StreamNotification item) override;
  void End() override;

  std::shared_ptr<NotificationQueue> notifications_;
  size_t dropped_ = 0;  // reader thread only: the current run of drops
  std::mutex initMu_;   // one initialize at a time
  std::atomic<uint64_t> sessions_{0};  // initializes that succeeded
  // Last, so that it goes first: its readers hand messages to this object.
  std::unique_ptr<Transport> transport_;
};

}  // namespace tev
