// The real MCP servers installed for the tests in tests/peers by npm.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tev::testing {

class AgentProcess;

// The entry script of an installed package (its package.json "bin"), or "" when
// the package is not installed.
std::string PeerEntryScript(const std::string& package);

// An installed server that speaks MCP over HTTP, run with node on a loopback
// port the system picks (tests/peers/loopback.cjs); stopped by its PID when
// destroyed. Port() is 0 when it did not start: SkipReason() is not empty when
// Node.js or the package is missing, Failure() otherwise.
class HTTPPeer {
 public:
  // args follow the package's entry script, e.g. {"streamableHttp"}. port: the
  // one to listen on (a peer started again where one was stopped), 0 for any.
  HTTPPeer(const std::string& package, const std::vector<std::string>& args, int port = 0);
  ~HTTPPeer();
  int Port() const { return port_; }
  std::string URL(const std::string& path) const;
  const std::string& SkipReason() const { return skip_; }
  const std::string& Failure() const { return failure_; }

 private:
  std::unique_ptr<AgentProcess> process_;
  int port_ = 0;
  std::string skip_;
  std::string failure_;
};

}  // namespace tev::testing
