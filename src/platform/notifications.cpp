#include "platform/notifications.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"

namespace tev {

void handleNotification(const EventSink& queueEvent, StreamNotification item) {
  if (item.DroppedBefore > 0)
    Log("Warning: dropped " + std::to_string(item.DroppedBefore) + " notification(s): more than " +
        std::to_string(kMaxWaitingNotificationBytes >> 20) + " MiB of notifications were waiting");
  if (item.Invalid) {
    Log("Failed to parse notification: " + item.Invalid->message());
    return;
  }
  if (item.Update) {
    Log("Received event from " + item.Update->URI);
    queueEvent(std::move(item.Update->URI), std::move(item.Update->Text));
    return;
  }
  JSONRPCNotification note;
  Status st = Decode(std::move(item.Message), note);
  if (!st) {
    Log("Failed to parse notification: " + st.error().message());
    return;
  }
  if (note.Method != "notifications/resources/updated") return;
  json& params = note.Params;
  if (!params.is_object()) {
    Log("Invalid notification params");
    return;
  }
  std::string uri;
  auto u = params.find("uri");
  if (u != params.end() && u->is_string()) uri = std::move(u->get_ref<std::string&>());
  auto contents = params.find("contents");
  if (contents == params.end() || !contents->is_object()) {
    Log("Invalid notification contents");
    return;
  }
  std::string text;
  auto t = contents->find("text");
  if (t != contents->end() && t->is_string()) text = std::move(t->get_ref<std::string&>());
  Log("Received event from " + uri);
  queueEvent(std::move(uri), std::move(text));
}

void handleNotification(const EventSink& queueEvent, const std::string& item) {
  handleNotification(queueEvent, ParseStreamNotification(item));
}

TakenNotifications TakeWaiting(NotificationQueue& queue, StreamNotification first, const EventSink& queueEvent) {
  LogBatch batch;
  TakenNotifications taken;
  handleNotification(queueEvent, std::move(first));
  taken.items++;
  for (; taken.items < kNotificationBatch; taken.items++) {
    auto next = queue.TryGet();
    if (!next) {
      taken.drained = true;
      break;
    }
    handleNotification(queueEvent, std::move(*next));
  }
  return taken;
}

}  // namespace tev
