// Notifications into events: each item of the platform's notification queue
// becomes an event for the agent's queues, or a log line saying why not.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "mcp/jsonrpc.h"
#include "mcp/records.h"
#include "mcp/sse_transport.h"

namespace tev {

using EventSink = std::function<void(std::string uri, std::string data)>;

// What an item may ask for beyond an event; each must return at once. Without
// one, such an item is refused as it always was.
struct NotificationFollowUps {
  std::function<void(std::string uri)> read;  // an update without its text
  std::function<void()> resourcesChanged;     // notifications/resources/list_changed
};

// Turns one item of the platform's notification queue into an event, or a
// marker of drops into its warning.
void handleNotification(const EventSink& queueEvent, StreamNotification item,
                        const NotificationFollowUps& followUps = {});
// The same for one message text.
void handleNotification(const EventSink& queueEvent, const std::string& item);

// One wake-up of the notification loop takes at most this many items.
inline constexpr size_t kNotificationBatch = 4096;

struct TakenNotifications {
  size_t items = 0;
  bool drained = false;  // the queue was found empty
};
// Turns first, which was received from queue, and up to kNotificationBatch - 1
// items that wait behind it into events in their order, their lines written together.
TakenNotifications TakeWaiting(NotificationQueue& queue, StreamNotification first, const EventSink& queueEvent,
                               const NotificationFollowUps& followUps = {});

}  // namespace tev
