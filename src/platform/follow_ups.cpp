#include "platform/follow_ups.h"

#include <utility>

#include "base/log.h"
#include "mcp/client.h"
#include "mcp/router.h"
#include "platform/session.h"

namespace tev {

uint64_t Subscriptions::Reset(std::set<std::string> uris) {
  std::lock_guard<std::mutex> lock(mu_);
  uris_ = std::move(uris);
  return ++session_;
}

uint64_t Subscriptions::Session() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

std::vector<std::string> Subscriptions::Missing(uint64_t session, const std::vector<std::string>& listed) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> missing;
  if (session != session_) return missing;
  std::set<std::string> seen;
  for (const std::string& uri : listed)
    if (!uris_.count(uri) && seen.insert(uri).second) missing.push_back(uri);
  return missing;
}

void Subscriptions::Update(uint64_t session, const std::vector<std::string>& listed,
                           const std::vector<std::string>& added) {
  std::lock_guard<std::mutex> lock(mu_);
  if (session != session_) return;
  std::set<std::string> kept;
  for (const std::string& uri : listed)
    if (uris_.count(uri)) kept.insert(uri);
  kept.insert(added.begin(), added.end());
  uris_ = std::move(kept);
}

std::set<std::string> Subscriptions::URIs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uris_;
}

ResourceFollowUps::ResourceFollowUps(ToolRouter& router, Subscriptions& subscriptions, EventSink queueEvent)
    : router_(router), subscriptions_(subscriptions), queueEvent_(std::move(queueEvent)) {}

ResourceFollowUps::~ResourceFollowUps() { Stop(); }

NotificationFollowUps ResourceFollowUps::Hooks() {
  NotificationFollowUps hooks;
  hooks.read = [this](std::string uri) { Read(std::move(uri)); };
  hooks.resourcesChanged = [this] { ResourcesChanged(); };
  return hooks;
}

void ResourceFollowUps::Read(std::string uri) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    if (reads_ >= kMaxWaitingReads) {
      Log("Warning: Failed to read resource " + uri + ": more than " + std::to_string(kMaxWaitingReads) +
          " reads waiting");
      return;
    }
    reads_++;
    jobs_.push_back(Job{std::move(uri)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void ResourceFollowUps::ResourcesChanged() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One listing that has not begun yet already sees this change.
    if (stopping_ || listingQueued_) return;
    listingQueued_ = true;
    jobs_.push_back(Job{});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void ResourceFollowUps::Stop() {
  std::thread thread;
  std::shared_ptr<MCPClient> busy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    jobs_.clear();
    thread = std::move(thread_);
    busy = busy_;
  }
  cv_.notify_all();
  // Only at shutdown, which closes the platform's client right after anyway.
  if (busy) (void)busy->Close();
  if (thread.joinable()) thread.join();
}

void ResourceFollowUps::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    const bool listing = job.uri.empty();
    if (listing) {
      listingQueued_ = false;
    } else {
      reads_--;
    }
    busy_ = router_.Platform();
    std::shared_ptr<MCPClient> client = busy_;
    lock.unlock();
    if (!client) {
      Log(listing ? "Warning: Failed to list the changed resources, keeping the old subscriptions: the platform is "
                    "disconnected"
                  : "Warning: Failed to read resource " + job.uri + ": the platform is disconnected");
    } else if (listing) {
      subscribeNew(*client);
    } else {
      read(*client, job.uri);
    }
    lock.lock();
    busy_ = nullptr;
  }
}

void ResourceFollowUps::read(MCPClient& client, const std::string& uri) {
  auto got = client.ReadResource(uri);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
  }
  if (!got) {
    Log("Warning: Failed to read resource " + uri + ": " + got.error().message());
    return;
  }
  for (ResourceContents& c : got->Contents) {
    if (!c.HasText) continue;
    Log("Received event from " + uri);
    queueEvent_(uri, std::move(c.Text));
    return;
  }
  Log("Warning: Failed to read resource " + uri + ": no text contents");
}

void ResourceFollowUps::subscribeNew(MCPClient& client) {
  const uint64_t session = subscriptions_.Session();
  auto listed = client.ListResources();
  if (!listed) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_)
      Log("Warning: Failed to list the changed resources, keeping the old subscriptions: " + listed.error().message());
    return;
  }
  std::vector<std::string> uris = resourceURIs(*listed);
  std::vector<std::string> added;
  const std::vector<std::string> missing = subscriptions_.Missing(session, uris);
  client.SubscribeResources(missing, [&](size_t i, const Status& st) {
    if (!st) {
      Log("Warning: Failed to subscribe to " + missing[i] + ": " + st.error().message());
      return;
    }
    added.push_back(missing[i]);
  });
  subscriptions_.Update(session, uris, added);
  Log("Resources changed: subscribed " + std::to_string(added.size()) + " new resource(s)");
}

}  // namespace tev
