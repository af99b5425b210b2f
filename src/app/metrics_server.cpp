/*
 * Serves two read-only pages over HTTP from a thread of its own. Start configures the server,
 * binds it and hands it to RunBoundServer, so a bad address is known before the caller gets an
 * object. Each routed request first passes the pre-routing handler, which answers refusals itself,
 * so the two page handlers see only small GETs without a body. The pages read process-wide state,
 * CurrentServiceState and Figures, not anything kept here. Stop, which the destructor also calls,
 * ends the server and joins its thread.
 */
#include "app/metrics_server.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/socket.h>

#include "app/http_listener.h"
#include "base/figures.h"

namespace tev {

Result<ListenAddress> ParseListenAddress(const std::string& text) {
  // The last colon splits the text, as an IPv6 host has colons too: "[::1]:9464" gives "[::1]" and
  // "9464", and the brackets then go. "::1:9464" leaves the host "::1", which is refused for want
  // of brackets.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error("\"" + text + "\" is not host:port");
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("\"" + text + "\" is not host:port (an IPv6 address goes in brackets)");
  }
  // Five digits at most keep std::stoi from overflowing or throwing; 65536 to 99999 still get
  // through to the range check below. The digit test also refuses "+80" and " 80", which stoi
  // would take.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return Error("\"" + text + "\" has no port from 1 to 65535");
  }
  const int number = std::stoi(port);
  if (number < 1 || number > 65535) return Error("\"" + text + "\" has no port from 1 to 65535");
  // A bare port must not expose the figures beyond this machine.
  if (host.empty()) host = "127.0.0.1";
  return ListenAddress{host, number};
}

struct MetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
};

namespace {

bool isServedPath(const std::string& path) { return path == "/healthz" || path == "/metrics"; }

void answerHealth(httplib::Response& res) {
  const ServiceState state = CurrentServiceState();
  const std::string name = ServiceStateName(state);
  if (state == ServiceState::kListening) {
    res.status = 200;
    res.set_content("{\"status\":\"ok\",\"state\":\"" + name + "\"}", "application/json");
  } else {
    res.status = 503;
    res.set_content("{\"status\":\"unavailable\",\"state\":\"" + name + "\"}", "application/json");
  }
}

}  // namespace

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(MetricsServerOptions options) {
  auto impl = std::make_unique<Impl>();
  httplib::Server& server = impl->server;
  const size_t threads = options.threads;
  // The server takes the pool it is handed and deletes it itself.
  server.new_task_queue = [threads] { return std::make_unique<httplib::ThreadPool>(threads).release(); };
  const auto timeout = options.ioTimeout;
  const time_t sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder under a second goes over as microseconds: 1500 ms becomes 1 s and 500000 us.
  const time_t usec = static_cast<time_t>((timeout.count() % 1000) * 1000);
  server.set_read_timeout(sec, usec);
  server.set_write_timeout(sec, usec);
  // One request per connection: no idle connection holds a thread or delays a stop.
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(0);
  // Without SO_REUSEPORT: a second agent on the same address must fail, not share it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const size_t maxHeaderBytes = options.maxHeaderBytes;
  server.set_pre_routing_handler([maxHeaderBytes](const httplib::Request& req, httplib::Response& res) {
    size_t bytes = req.method.size() + req.target.size();
    // The 4 stands for the ": " and the line end of each header. GET /metrics with only "Host:
    // localhost" counts 3 + 8 + 4 + 9 + 4 = 28 bytes.
    for (const auto& [name, value] : req.headers) bytes += name.size() + value.size() + 4;
    if (bytes > maxHeaderBytes) {
      res.status = 431;
      return httplib::Server::HandlerResponse::Handled;
    }
    // The path is judged before the method, so POST /other gets 404 and POST /metrics gets 405.
    if (!isServedPath(req.path)) {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET") {
      res.status = 405;
      res.set_header("Allow", "GET");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The library leaves a GET's body unread, so its headers are what tell.
    if (req.has_header("Transfer-Encoding") || (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
      res.status = 413;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { answerHealth(res); });
  auto beforeScrape = std::move(options.beforeScrape);
  // Handlers run on the pool's threads, so beforeScrape may run several times at once when scrapes
  // overlap.
  server.Get("/metrics", [beforeScrape](const httplib::Request&, httplib::Response& res) {
    if (beforeScrape) beforeScrape();
    res.set_content(Figures().Render(), "text/plain; version=0.0.4; charset=utf-8");
  });

  const ListenAddress& at = options.address;
  int port = at.port;
  // Port 0 lets the system choose; the chosen port lands in the local variable, which Port() later
  // reports.
  const bool bound = port == 0 ? (port = server.bind_to_any_port(at.host)) > 0 : server.bind_to_port(at.host, port);
  if (!bound) {
    return Error("cannot listen on " + at.host + ":" + std::to_string(at.port) + ": " + std::strerror(errno));
  }
  const bool running = RunBoundServer(server, impl->thread);
  // Ownership moves before the result is looked at, so that a failed start can use Stop to join
  // whatever thread was begun; destroying a joinable std::thread would end the process.
  auto started = std::make_unique<MetricsServer>(std::move(impl), port);
  if (!running) {
    started->Stop();
    return Error("cannot listen on " + at.host + ":" + std::to_string(port) + ": the listener did not start");
  }
  return started;
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Stop() {
  // After the first join the thread is no longer joinable, which is what lets the destructor
  // follow an explicit Stop.
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace tev
