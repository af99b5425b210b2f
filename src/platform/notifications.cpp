#include "platform/notifications.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"

namespace tev {

void handleNotification(const EventSink& queueEvent, StreamNotification item,
                        const NotificationFollowUps& followUps) {
  if (item.Drops) {
    // A drop that raced with an earlier marker's count leaves this one nothing to tell.
    if (size_t dropped = item.Drops->Take(); dropped > 0)
      Log("Warning: dropped " + std::to_string(dropped) + " notification(s): more than " +
          std::to_string(kMaxWaitingNotificationBytes >> 20) + " MiB of notifications were waiting");
    return;
  }
  if (item.Invalid) {
    Log("Failed to parse notification: " + item.Invalid->message());
    return;
  }
  // The one reading of an update's shape; the client has made it already for
  // what came off a stream.
  if (!item.Update) TakeResourceUpdate(item);
  if (item.Update && item.Update->NeedsRead) {
    if (followUps.read) return followUps.read(std::move(item.Update->URI));
    Log("Invalid notification contents");
    return;
  }
  if (item.Update) {
    Log("Received event from " + item.Update->URI);
    queueEvent(std::move(item.Update->URI), std::move(item.Update->Text));
    return;
  }
  // Not an update of the usual shape: say what is wrong with it, if anything.
  JSONRPCNotification note;
  Status st = Decode(std::move(item.Message), note);
  if (!st) {
    Log("Failed to parse notification: " + st.error().message());
    return;
  }
  if (note.Method == "notifications/resources/list_changed") {
    if (followUps.resourcesChanged) followUps.resourcesChanged();
    return;
  }
  if (note.Method != "notifications/resources/updated") return;
  if (!note.Params.is_object()) {
    Log("Invalid notification params");
    return;
  }
  Log("Invalid notification contents");
}

void handleNotification(const EventSink& queueEvent, const std::string& item) {
  handleNotification(queueEvent, ParseStreamNotification(item));
}

TakenNotifications TakeWaiting(NotificationQueue& queue, StreamNotification first, const EventSink& queueEvent,
                               const NotificationFollowUps& followUps) {
  LogBatch batch;
  TakenNotifications taken;
  handleNotification(queueEvent, std::move(first), followUps);
  taken.items++;
  for (; taken.items < kNotificationBatch; taken.items++) {
    auto next = queue.TryGet();
    if (!next) {
      taken.drained = true;
      break;
    }
    handleNotification(queueEvent, std::move(*next), followUps);
  }
  return taken;
}

}  // namespace tev
