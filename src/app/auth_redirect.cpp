#include "app/auth_redirect.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "app/http_listener.h"
#include "base/log.h"
#include "net/url.h"

namespace tev {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded value: "+" is a space, "%XX" a byte; a broken escape stays as it is.
std::string decodeComponent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* kReceivedPage =
    "<!doctype html><title>tev-agent</title><p>The authorization reached tev-agent. You may close this window.</p>\n";
const char* kRefusedPage =
    "<!doctype html><title>tev-agent</title><p>The authorization was refused; tev-agent auth says why.</p>\n";
const char* kStrangerPage =
    "<!doctype html><title>tev-agent</title><p>This address does not belong to the authorization under way.</p>\n";

}  // namespace

Result<AuthorizationRedirect> ParseAuthorizationRedirect(std::string_view url) {
  auto parts = ParseURL(std::string(trimmed(url)));
  if (!parts) return Error("not an address: " + parts.error().message());
  if (parts->query.empty()) return Error("the address has no query, so neither a code nor an error");
  AuthorizationRedirect r;
  std::string_view query = parts->query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = decodeComponent(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
    if (key == "code") r.code = std::move(value);
    if (key == "state") r.state = std::move(value);
    if (key == "error") r.error = std::move(value);
    if (key == "error_description") r.errorDescription = std::move(value);
  }
  if (r.code.empty() && r.error.empty()) return Error("the address has neither a code nor an error");
  return r;
}

struct RedirectCatcher::Impl {
  std::string state;
  std::FILE* notes = nullptr;
  std::string redirectURI;
  httplib::Server server;
  std::thread listener;
  int input = -1;
  int wake[2] = {-1, -1};
  std::thread reader;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<AuthorizationRedirect>> outcome;

  void note(const std::string& text) {
    if (notes) std::fprintf(notes, "%s\n", FormatLogText(text).c_str());
  }
  void deliver(Result<AuthorizationRedirect> r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (outcome) return;
      outcome.emplace(std::move(r));
    }
    cv.notify_all();
  }
  // True when the redirect was taken.
  bool offer(const AuthorizationRedirect& r, const char* from) {
    if (r.state != state) {
      note(std::string("Ignored a redirect ") + from + " whose state is not this authorization's");
      return false;
    }
    deliver(r);
    return true;
  }
  void readLines() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      pollfd fds[2] = {{input, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(input, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool ended = n <= 0;
      if (!ended) buffer.append(chunk, static_cast<size_t>(n));
      if (ended && !buffer.empty()) buffer += '\n';
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line(trimmed(std::string_view(buffer).substr(0, nl)));
        buffer.erase(0, nl + 1);
        if (line.size() > kMaxPastedURLBytes) {
          deliver(Error("the pasted line has " + std::to_string(line.size()) + " bytes, over the limit of " +
                        std::to_string(kMaxPastedURLBytes)));
          return;
        }
        if (line.empty()) continue;
        auto r = ParseAuthorizationRedirect(line);
        if (!r) {
          note("That line is not the address the browser was sent to (" + r.error().message() + "); paste it whole");
        } else if (offer(*r, "pasted")) {
          return;
        }
      }
      if (buffer.size() > kMaxPastedURLBytes) {
        deliver(Error("the pasted line has more than " + std::to_string(kMaxPastedURLBytes) +
                      " bytes, over the limit of " + std::to_string(kMaxPastedURLBytes)));
        return;
      }
      if (ended) return;
    }
  }
};

RedirectCatcher::RedirectCatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<RedirectCatcher>> RedirectCatcher::Start(int port, std::string state, int input,
                                                                std::FILE* notes) {
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  impl->notes = notes;
  Impl* self = impl.get();
  httplib::Server& server = impl->server;
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_payload_max_length(kMaxPastedURLBytes);
  server.Get("/callback", [self](const httplib::Request& req, httplib::Response& res) {
    AuthorizationRedirect r;
    r.code = req.get_param_value("code");
    r.state = req.get_param_value("state");
    r.error = req.get_param_value("error");
    r.errorDescription = req.get_param_value("error_description");
    if (!self->offer(r, "on the listener")) {
      res.status = 400;
      res.set_content(kStrangerPage, "text/html; charset=utf-8");
      return;
    }
    res.set_content(r.error.empty() ? kReceivedPage : kRefusedPage, "text/html; charset=utf-8");
  });
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    return Error("cannot listen on 127.0.0.1:" + std::to_string(port) + " for the redirect: " + std::strerror(errno));
  }
  impl->redirectURI = "http://127.0.0.1:" + std::to_string(bound) + "/callback";
  const bool running = RunBoundServer(server, impl->listener);
  auto catcher = std::make_unique<RedirectCatcher>(std::move(impl));
  if (!running) return Error("cannot listen on 127.0.0.1:" + std::to_string(bound) + ": the listener did not start");
  if (input >= 0) {
    if (::pipe2(self->wake, O_CLOEXEC) != 0) return Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    self->input = input;
    self->reader = std::thread([self] { self->readLines(); });
  }
  return catcher;
}

RedirectCatcher::~RedirectCatcher() {
  if (impl_->listener.joinable()) {
    impl_->server.stop();
    impl_->listener.join();
  }
  if (impl_->reader.joinable()) {
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &b, 1);
    impl_->reader.join();
  }
  for (int fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
  }
}

const std::string& RedirectCatcher::RedirectURI() const { return impl_->redirectURI; }

Result<AuthorizationRedirect> RedirectCatcher::Wait(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, wait, [this] { return impl_->outcome.has_value(); })) {
    return Error(ErrorKind::kTimeout, "no redirect came within " + std::to_string(wait.count() / 1000) + " s");
  }
  return *impl_->outcome;
}

}  // namespace tev
