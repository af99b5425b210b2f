// Event-stream framing: the server-sent event line rules over bounded lines.
// Feed it bytes, get (event name, data) dispatches; it knows nothing of transports.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "net/lines.h"

namespace tev {

// The most data one stream event may gather; more drops the event.
inline constexpr size_t kMaxEventDataBytes = 16 * 1024 * 1024;

// Framing of a server-sent event stream: feed bytes, get (event name, data)
// dispatches. Knows nothing of transports.
class SSEParser {
 public:
  using DispatchFn = std::function<void(std::string_view event, std::string_view data)>;
  // Says what was dropped: "event \"%s\": its data exceeds the limit of %d
  // bytes (at least %d bytes)".
  using DropFn = std::function<void(const std::string& what)>;
  explicit SSEParser(DispatchFn onEvent, size_t maxLine = kMaxLineBytes, size_t maxData = kMaxEventDataBytes,
                     DropFn onDrop = nullptr);
  SSEParser(const SSEParser&) = delete;
  SSEParser& operator=(const SSEParser&) = delete;

  void Feed(std::string_view chunk);
  // End of stream: a last line without a line feed still counts.
  void Finish();
  // A block with data but no event line dispatches under this name (the
  // event-stream standard's "message"); by default such a block is ignored.
  void SetDefaultEvent(std::string name) { defaultEvent_ = std::move(name); }
  // Lines skipped for being over the bound.
  size_t Overflows() const { return overflows_; }
  // The id of the last event that ended (with or without data; an event cut
  // off by the end of the stream does not count): what a reader resuming the
  // stream sends as Last-Event-ID. Empty while the stream gave none.
  const std::string& LastEventID() const { return lastEventID_; }
  // The stream's last "retry:" field in milliseconds, or -1 when it sent none.
  long long Retry() const { return retry_; }
  // Only inside the dispatch: its data is read and no longer needed, so a large
  // event's buffer is given back now, before the handler goes on.
  void ReleaseData();
  // Memory held between events; a large event's is given back when it ends.
  size_t HeldBytes() const { return eventData_.Capacity() + lines_.HeldBytes(); }

 private:
  void line(std::string_view l);
  void endEvent();

  DispatchFn onEvent_;
  DropFn onDrop_;
  size_t maxData_;
  std::string eventType_;
  std::string defaultEvent_;
  std::string idBuffer_;     // the "id:" field, committed when its event ends
  std::string lastEventID_;
  long long retry_ = -1;
  bool sawData_ = false;
  ByteBuffer eventData_;
  size_t dataStart_ = 0;  // the data begins here in eventData_
  // The event's data went over maxData_ (dataSeen_ counts it): it is dropped at its end.
  bool dropping_ = false;
  size_t dataSeen_ = 0;
  size_t overflows_ = 0;
  LineSplitter lines_;  // the bounded framing shared with the stdio transport
};

// s without white space (ASCII and the Unicode spaces) at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace tev
