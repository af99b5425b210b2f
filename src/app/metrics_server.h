// The health and metrics listener: GET /healthz and GET /metrics on the
// address TEV_METRICS_ADDR names, with a few threads and small requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tev {

struct ListenAddress {
  std::string host;
  int port = 0;
};

// "host:port", "[v6]:port" or ":port" (loopback); the port 1 to 65535.
Result<ListenAddress> ParseListenAddress(const std::string& text);

struct MetricsServerOptions {
  ListenAddress address;
  // Run before each /metrics answer, to set the gauges read only then.
  std::function<void()> beforeScrape;
  size_t threads = 4;
  size_t maxHeaderBytes = 8 * 1024;
  std::chrono::milliseconds ioTimeout{2000};
};

class MetricsServer {
 public:
  // Bound and answering on return, or the reason it could not bind.
  static Result<std::unique_ptr<MetricsServer>> Start(MetricsServerOptions options);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Stops listening and joins the threads; repeatable.
  void Stop();
  int Port() const { return port_; }

  struct Impl;  // only Start makes one
  MetricsServer(std::unique_ptr<Impl> impl, int port);

 private:
  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace tev
