/*
 * Looks up, validates and changes the records that live in StoreData's vectors. Each create,
 * update or delete checks its input first and returns a Failure with the data untouched if
 * something is wrong; otherwise it stores the record and appends a resolved view of it to
 * changes_. That list is the link to Store: when a Run call ends, Deliver empties it, releases the
 * lock and passes the entries to the listener. StoreData does no locking of its own, so its
 * methods count on being called inside Run or, for the seed task, during construction.
 */
#include "store.h"

#include <algorithm>
#include <cctype>

namespace tev::sandbox {
namespace {

// Linear search shared by the Find methods; null means no such id. The pointer refers into the
// vector, so adding to or erasing from that vector can leave it dangling: use it before changing
// the same collection.
template <typename T>
const T* FindById(const std::vector<T>& items, const std::string& id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& x) { return x.id == id; });
  return it == items.end() ? nullptr : &*it;
}

// Lowercases byte by byte. The cast to unsigned char is needed because std::tolower is undefined
// for negative values, which a plain char can hold for non-ASCII text.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns an unset value into an explicit JSON null, so the key stays present in the view instead of
// disappearing.
Json Optional(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The switch has no default, which lets the compiler warn when a new ChangeKind lacks a name. The
// empty string after it covers a value outside the enum.
const char* ChangeName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::TaskCreated: return "task created";
    case ChangeKind::TaskUpdated: return "task updated";
    case ChangeKind::TaskDeleted: return "task deleted";
    case ChangeKind::MessageAdded: return "message added";
    case ChangeKind::NoteCreated: return "note created";
  }
  return "";
}

const User* StoreData::FindUser(const std::string& id) const { return FindById(users, id); }
const Service* StoreData::FindService(const std::string& id) const { return FindById(services, id); }
const TaskStatus* StoreData::FindStatus(const std::string& id) const { return FindById(statuses, id); }
const Task* StoreData::FindTask(const std::string& id) const { return FindById(tasks, id); }
const Note* StoreData::FindNote(const std::string& id) const { return FindById(notes, id); }
const Message* StoreData::FindMessage(const std::string& id) const { return FindById(messages, id); }

// The exact id wins over the labels, so a label equal to another status's id cannot shadow it.
// With the seeded statuses, "In Progress" matches no id, is lowercased to "in progress" and finds
// status-2. If two labels differ only in case, the first in the list is returned.
const TaskStatus* StoreData::FindStatusByIdOrLabel(const std::string& key) const {
  if (const TaskStatus* s = FindStatus(key)) return s;
  for (const auto& s : statuses)
    if (Lower(s.label) == Lower(key)) return &s;
  return nullptr;
}

// Shared by CreateTask and UpdateTask, and run on the complete candidate task before it is stored.
// The first problem found is the one reported. Assignee and service may be unset, but an id that
// is set must exist; creator and status are mandatory.
Outcome<bool> StoreData::checkTaskRefs(const Task& t) const {
  if (t.title.empty()) return Failure{"a task's title must not be empty"};
  if (t.priority.empty()) return Failure{"a task's priority must not be empty"};
  if (!FindUser(t.createdById)) return Failure{"user \"" + t.createdById + "\" not found"};
  if (t.assigneeId && !FindUser(*t.assigneeId)) return Failure{"user \"" + *t.assigneeId + "\" not found"};
  if (!FindStatus(t.statusId)) return Failure{"task status \"" + t.statusId + "\" not found"};
  if (t.serviceId && !FindService(*t.serviceId)) return Failure{"service \"" + *t.serviceId + "\" not found"};
  return true;
}

Outcome<Task> StoreData::CreateTask(const NewTask& in) {
  Task t;
  t.title = in.title;
  t.content = in.content;
  t.priority = in.priority;
  t.dueDate = in.dueDate;
  t.createdAt = NowUTC();
  t.createdById = in.createdById;
  t.assigneeId = in.assigneeId;
  // Without a status the first in the list is used, "status-1" with the seeded data. If there are
  // no statuses the id becomes empty, which checkTaskRefs then rejects.
  t.statusId = in.statusId.value_or(statuses.empty() ? "" : statuses.front().id);
  // Every task belongs to a service; without one named, the first.
  t.serviceId = in.serviceId ? in.serviceId : (services.empty() ? std::nullopt : std::optional(services.front().id));
  if (auto ok = checkTaskRefs(t); !ok) return Failure{ok.error()};
  // The number is taken only after the checks pass, so a refused task uses none up. The counter
  // never goes down, so a deleted task's id is not given out again.
  t.id = "task-" + std::to_string(nextTask_++);
  tasks.push_back(t);
  changes_.push_back({ChangeKind::TaskCreated, TaskView(t)});
  return t;
}

// Applies the patch to a copy and writes it back only once the merged task passes the checks, so a
// bad reference leaves the stored task wholly unchanged. The search is repeated here rather than
// using FindTask because that returns a const pointer.
Outcome<Task> StoreData::UpdateTask(const std::string& id, const TaskPatch& patch) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& x) { return x.id == id; });
  if (it == tasks.end()) return Failure{"task \"" + id + "\" not found"};
  Task t = *it;
  if (patch.title) t.title = *patch.title;
  if (patch.content) t.content = *patch.content;
  if (patch.priority) t.priority = *patch.priority;
  if (patch.statusId) t.statusId = *patch.statusId;
  if (patch.serviceId) t.serviceId = *patch.serviceId;
  // These two members are nested optionals: the outer one says whether the patch mentions the
  // field, the inner one is the new value. An outer value holding nullopt therefore unassigns the
  // task, while an absent outer one keeps the assignee.
  if (patch.assigneeId) t.assigneeId = *patch.assigneeId;
  if (patch.dueDate) t.dueDate = *patch.dueDate;
  if (auto ok = checkTaskRefs(t); !ok) return Failure{ok.error()};
  *it = t;
  // Recorded even when the patch is empty or repeats the current values, so an update of an
  // existing task that passes the checks always yields a change.
  changes_.push_back({ChangeKind::TaskUpdated, TaskView(t)});
  return t;
}

Outcome<Task> StoreData::DeleteTask(const std::string& id) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& x) { return x.id == id; });
  if (it == tasks.end()) return Failure{"task \"" + id + "\" not found"};
  // The copy outlives the erase, which invalidates the iterator, and lets the caller still receive
  // the deleted task. The change likewise carries the task's last state.
  Task t = *it;
  changes_.push_back({ChangeKind::TaskDeleted, TaskView(t)});
  tasks.erase(it);
  return t;
}

// Unlike a task, a note has no default service: an empty or unknown serviceId is refused.
Outcome<Note> StoreData::CreateNote(const NewNote& in) {
  if (in.title.empty()) return Failure{"a note's title must not be empty"};
  if (!FindUser(in.userId)) return Failure{"user \"" + in.userId + "\" not found"};
  if (!FindService(in.serviceId)) return Failure{"service \"" + in.serviceId + "\" not found"};
  Note n{"note-" + std::to_string(nextNote_), in.title, in.content, NowUTC(), in.userId, in.serviceId};
  nextNote_++;
  notes.push_back(n);
  changes_.push_back({ChangeKind::NoteCreated, NoteView(n)});
  return n;
}

Outcome<Message> StoreData::CreateMessage(const NewMessage& in) {
  if (in.content.empty()) return Failure{"a message's content must not be empty"};
  if (in.receiverIds.empty()) return Failure{"a message needs at least one receiver"};
  if (!FindUser(in.senderId)) return Failure{"user \"" + in.senderId + "\" not found"};
  // All receivers are checked before anything is stored, so one unknown id rejects the whole
  // message. Duplicates are kept as given.
  for (const auto& r : in.receiverIds)
    if (!FindUser(r)) return Failure{"user \"" + r + "\" not found"};
  Message m{"message-" + std::to_string(nextMessage_), in.content, NowUTC(), in.senderId, in.receiverIds};
  nextMessage_++;
  messages.push_back(m);
  changes_.push_back({ChangeKind::MessageAdded, MessageView(m)});
  return m;
}

// Gives JSON null for an unknown id, so the views that embed users can call it without checking
// first.
Json StoreData::UserView(const std::string& id) const {
  const User* u = FindUser(id);
  if (!u) return nullptr;
  return Json{{"id", u->id}, {"email", u->email}, {"name", u->name}};
}

// Resolves references at the moment of the call, so a queued change keeps the names and labels as
// they were then. References that are unset or cannot be found become null.
Json StoreData::TaskView(const Task& t) const {
  Json status = nullptr;
  if (const TaskStatus* s = FindStatus(t.statusId)) status = Json{{"id", s->id}, {"label", s->label}};
  Json service = nullptr;
  if (t.serviceId)
    if (const Service* s = FindService(*t.serviceId)) service = Json{{"id", s->id}, {"name", s->name}};
  return Json{{"id", t.id},
              {"title", t.title},
              {"content", t.content},
              {"priority", t.priority},
              {"dueDate", Optional(t.dueDate)},
              {"createdAt", t.createdAt},
              {"status", status},
              {"createdBy", UserView(t.createdById)},
              {"assignee", t.assigneeId ? UserView(*t.assigneeId) : Json(nullptr)},
              {"service", service}};
}

Json StoreData::NoteView(const Note& n) const {
  Json service = nullptr;
  if (const Service* s = FindService(n.serviceId)) service = Json{{"id", s->id}, {"name", s->name}};
  return Json{{"id", n.id},         {"title", n.title},          {"content", n.content},
              {"createdAt", n.createdAt}, {"user", UserView(n.userId)}, {"service", service}};
}

Json StoreData::MessageView(const Message& m) const {
  Json receivers = Json::array();
  for (const auto& r : m.receiverIds) receivers.push_back(UserView(r));
  return Json{{"id", m.id},
              {"content", m.content},
              {"sentAt", m.sentAt},
              {"sender", UserView(m.senderId)},
              {"receivers", receivers}};
}

// The two lambdas fall back to the raw id when a record is not found, so a broken reference still
// shows up in the text.
std::string StoreData::Describe() const {
  auto userName = [&](const std::string& id) {
    const User* u = FindUser(id);
    return u ? u->name : id;
  };
  auto serviceName = [&](const std::string& id) {
    const Service* s = FindService(id);
    return s ? s->name : id;
  };
  std::string out = "Users:\n";
  for (const auto& u : users) out += "  " + u.id + "  " + u.name + " <" + u.email + ">\n";
  out += "Services:\n";
  for (const auto& s : services) out += "  " + s.id + "  " + s.name + "\n";
  out += "Task statuses:\n";
  for (const auto& s : statuses) out += "  " + s.id + "  " + s.label + "\n";
  out += "Tasks (" + std::to_string(tasks.size()) + "):\n";
  for (const auto& t : tasks) {
    const TaskStatus* s = FindStatus(t.statusId);
    out += "  " + t.id + "  [" + (s ? s->label : t.statusId) + "] " + t.title + "\n";
    out += "      priority " + t.priority + ", created by " + userName(t.createdById);
    if (t.assigneeId) out += ", assigned to " + userName(*t.assigneeId);
    if (t.serviceId) out += ", service " + serviceName(*t.serviceId);
    if (t.dueDate) out += ", due " + *t.dueDate;
    out += "\n";
    if (!t.content.empty()) out += "      " + t.content + "\n";
  }
  out += "Notes (" + std::to_string(notes.size()) + "):\n";
  for (const auto& n : notes) {
    out += "  " + n.id + "  " + n.title + "\n";
    out += "      by " + userName(n.userId) + ", service " + serviceName(n.serviceId) + ", " + n.createdAt + "\n";
    if (!n.content.empty()) out += "      " + n.content + "\n";
  }
  out += "Messages (" + std::to_string(messages.size()) + "):\n";
  for (const auto& m : messages) {
    std::string to;
    // The separator is added only once something is in the list, giving "Alice Martin, Bob Chen"
    // with no leading comma.
    for (const auto& r : m.receiverIds) to += (to.empty() ? "" : ", ") + userName(r);
    out += "  " + m.id + "  from " + userName(m.senderId) + " to " + to + ", " + m.sentAt + "\n";
    out += "      " + m.content + "\n";
  }
  return out;
}

// Users, services and statuses must be filled before the seed task is created, because CreateTask
// checks its references against them. The seed names no status, so it gets status-1, and it takes
// the id task-1, leaving task-2 for the next one.
Store::Store(const std::string& agentEmail) {
  data_.users = {{"user-1", agentEmail, "Sandbox Agent"},
                 {"user-2", "alice@tev.local", "Alice Martin"},
                 {"user-3", "bob@tev.local", "Bob Chen"}};
  data_.services = {{"service-1", "Platform"}, {"service-2", "Website"}};
  data_.statuses = {{"status-1", "todo"}, {"status-2", "in progress"}, {"status-3", "done"}};
  NewTask seed{"Review the onboarding checklist",
               "Read the onboarding checklist and note anything that is out of date.",
               "user-2",
               "medium",
               "user-1",
               std::nullopt,
               std::nullopt,
               "service-1"};
  data_.CreateTask(seed);
  // Drops the change recorded for the seed task; otherwise the first Run would announce it to the
  // listener.
  data_.changes_.clear();
}

// Runs as Run returns: deliver is declared after the lock, so it is destroyed first, while the
// mutex is still held. The changes are moved out under the lock, then the mutex is released before
// the listener is called. A listener can therefore call Run itself without deadlocking on the
// non-recursive mutex.
Store::Deliver::~Deliver() {
  std::vector<Change> changes = std::move(store.data_.changes_);
  // A moved-from vector is only guaranteed to be valid, not empty, so it is cleared explicitly to
  // keep these changes from being delivered twice.
  store.data_.changes_.clear();
  lock.unlock();
  if (store.listener_)
    for (const auto& c : changes) store.listener_(c);
}

}  // namespace tev::sandbox
