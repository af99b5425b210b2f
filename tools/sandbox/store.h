// The sandbox's platform data: users, services, task statuses, tasks, notes and
// messages in memory, behind one lock, with a change feed for notifications.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "util.h"

namespace tev::sandbox {

struct User {
  std::string id, email, name;
};

struct Service {
  std::string id, name;
};

struct TaskStatus {
  std::string id, label;
};

struct Task {
  std::string id, title, content, priority;
  std::optional<std::string> dueDate;
  std::string createdAt, statusId, createdById;
  std::optional<std::string> assigneeId, serviceId;
};

struct Note {
  std::string id, title, content, createdAt, userId, serviceId;
};

struct Message {
  std::string id, content, sentAt, senderId;
  std::vector<std::string> receiverIds;
};

struct NewTask {
  std::string title, content, createdById, priority;
  std::optional<std::string> assigneeId, statusId, dueDate, serviceId;
};

// Absent members stay as they are; an inner nullopt clears a nullable member.
struct TaskPatch {
  std::optional<std::string> title, content, priority, statusId, serviceId;
  std::optional<std::optional<std::string>> assigneeId, dueDate;
};

struct NewNote {
  std::string title, content, userId, serviceId;
};

struct NewMessage {
  std::string content, senderId;
  std::vector<std::string> receiverIds;
};

enum class ChangeKind { TaskCreated, TaskUpdated, TaskDeleted, MessageAdded, NoteCreated };

struct Change {
  ChangeKind kind;
  Json object;  // the changed record as clients see it, references resolved
};

const char* ChangeName(ChangeKind kind);

// The data itself; only reachable through Store::Run, so always under the lock.
class StoreData {
 public:
  std::vector<User> users;
  std::vector<Service> services;
  std::vector<TaskStatus> statuses;
  std::vector<Task> tasks;
  std::vector<Note> notes;
  std::vector<Message> messages;

  const User* FindUser(const std::string& id) const;
  const Service* FindService(const std::string& id) const;
  const TaskStatus* FindStatus(const std::string& id) const;
  // By id, or by label ignoring case ("in progress").
  const TaskStatus* FindStatusByIdOrLabel(const std::string& key) const;
  const Task* FindTask(const std::string& id) const;
  const Note* FindNote(const std::string& id) const;
  const Message* FindMessage(const std::string& id) const;

  Outcome<Task> CreateTask(const NewTask& in);
  Outcome<Task> UpdateTask(const std::string& id, const TaskPatch& patch);
  Outcome<Task> DeleteTask(const std::string& id);
  Outcome<Note> CreateNote(const NewNote& in);
  Outcome<Message> CreateMessage(const NewMessage& in);

  // The records with their references resolved, as notifications carry them.
  Json UserView(const std::string& id) const;
  Json TaskView(const Task& t) const;
  Json NoteView(const Note& n) const;
  Json MessageView(const Message& m) const;

  // The whole store as text for a person at a terminal.
  std::string Describe() const;

 private:
  friend class Store;
  Outcome<bool> checkTaskRefs(const Task& t) const;
  std::vector<Change> changes_;
  int nextTask_ = 1, nextNote_ = 1, nextMessage_ = 1;
};

class Store {
 public:
  // Seeds the agent's user (user-1, with this e-mail), two teammates, two
  // services, three task statuses and one task.
  explicit Store(const std::string& agentEmail);

  // Receives every change after the lock is released, in order. Set it before
  // the store is shared between threads.
  void SetListener(std::function<void(const Change&)> listener) { listener_ = std::move(listener); }

  // Runs fn with the data under the lock; a whole GraphQL document runs in one
  // call, so it sees and leaves a consistent store.
  template <typename F>
  auto Run(F&& fn) -> std::invoke_result_t<F, StoreData&> {
    std::unique_lock<std::mutex> lock(mu_);
    Deliver deliver{*this, lock};
    return fn(data_);
  }

  std::string AgentUserId() const { return "user-1"; }
  std::string DefaultServiceId() const { return "service-1"; }

 private:
  // Hands the changes out once fn's result exists and the lock is released.
  struct Deliver {
    Store& store;
    std::unique_lock<std::mutex>& lock;
    ~Deliver();
  };

  std::mutex mu_;
  StoreData data_;
  std::function<void(const Change&)> listener_;
};

}  // namespace tev::sandbox
