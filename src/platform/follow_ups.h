// What the platform's notifications ask for beyond an event: the text of an
// update that came without it (resources/read), and the subscription of the
// resources that a changed list brings. Both wait on the platform, so they run
// on a thread of their own while the intake of notifications goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifications.h"

namespace tev {

class MCPClient;
class ToolRouter;

// Reads waiting for the follow-up thread; one more is refused with a line.
inline constexpr size_t kMaxWaitingReads = 1024;

// The URIs subscribed in the platform's current session. A session replaces
// the whole set; a change of the list adds to the set of the session it began in.
class Subscriptions {
 public:
  // A fresh session's subscriptions; returns its number.
  uint64_t Reset(std::set<std::string> uris);
  uint64_t Session() const;
  // Of listed, those not subscribed in session; none once another session began.
  std::vector<std::string> Missing(uint64_t session, const std::vector<std::string>& listed) const;
  // After a listing of session: the URIs no longer listed leave the set (one that
  // comes back is subscribed again) and added join it. Nothing for an older session.
  void Update(uint64_t session, const std::vector<std::string>& listed, const std::vector<std::string>& added);
  std::set<std::string> URIs() const;

 private:
  mutable std::mutex mu_;
  uint64_t session_ = 0;
  std::set<std::string> uris_;
};

class ResourceFollowUps {
 public:
  // Events go to queueEvent from the follow-up thread.
  ResourceFollowUps(ToolRouter& router, Subscriptions& subscriptions, EventSink queueEvent);
  ~ResourceFollowUps();
  ResourceFollowUps(const ResourceFollowUps&) = delete;
  ResourceFollowUps& operator=(const ResourceFollowUps&) = delete;

  // Each returns at once. Reads are made one at a time in their order, so their
  // events keep it among themselves; an update with its text inline does not wait
  // for the reads before it. Changes of the list that wait together give one listing.
  void Read(std::string uri);
  void ResourcesChanged();
  // For shutdown: a request in flight ends at once, for its client is closed.
  // Nothing runs afterwards. Repeatable.
  void Stop();

  // The hooks for handleNotification.
  NotificationFollowUps Hooks();

 private:
  struct Job {
    std::string uri;  // "" for a listing
  };
  void run();
  void read(MCPClient& client, const std::string& uri);
  void subscribeNew(MCPClient& client);

  ToolRouter& router_;
  Subscriptions& subscriptions_;
  const EventSink queueEvent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  size_t reads_ = 0;           // of jobs_
  bool listingQueued_ = false;  // a listing waits in jobs_
  bool stopping_ = false;
  std::shared_ptr<MCPClient> busy_;  // the client of the job in progress
  std::thread thread_;
};

}  // namespace tev
