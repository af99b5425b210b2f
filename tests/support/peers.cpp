/*
 * Launches an npm-installed server under node and learns its port from a line it prints. The
 * constructor finds node, resolves the package's entry script, starts the process and waits for
 * the announcement. A step that fails returns early, leaving port_ at 0 and the reason in skip_ or
 * failure_.
 */
#include "peers.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <iterator>

#include "agent_process.h"
#include "base/json.h"
#include "base/process.h"

namespace tev::testing {

std::string PeerEntryScript(const std::string& package) {
  std::string dir = std::string(TEV_SOURCE_DIR) + "/tests/peers/node_modules/" + package;
  std::ifstream in(dir + "/package.json");
  if (!in) return "";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pkg = ParseJSON(text);
  if (!pkg || !pkg->is_object() || !pkg->contains("bin")) return "";
  const json& bin = (*pkg)["bin"];
  // "bin" may be a plain path or an object of command names to paths; for an object the first
  // entry is taken.
  if (bin.is_string()) return dir + "/" + bin.get<std::string>();
  if (bin.is_object() && !bin.empty() && bin.begin()->is_string()) return dir + "/" + bin.begin()->get<std::string>();
  return "";
}

HTTPPeer::HTTPPeer(const std::string& package, const std::vector<std::string>& args, int port) {
  const char* path = std::getenv("PATH");
  auto node = LookPath("node", path ? path : "");
  if (!node) {
    skip_ = "node is not on PATH: this test needs Node.js";
    return;
  }
  std::string script = PeerEntryScript(package);
  if (script.empty()) {
    skip_ = "tests/peers/node_modules is missing: run npm ci in tests/peers";
    return;
  }
  // Node passes whatever follows the script to the script itself, so --require has to come before
  // it.
  std::vector<std::string> argv{"--require", std::string(TEV_SOURCE_DIR) + "/tests/peers/loopback.cjs", script};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<AgentProcess>(*node, std::map<std::string, std::string>{{"PATH", path}, {"PORT", std::to_string(port)}},
                                            "", argv);
  const std::string announce = "tev-peer listening on 127.0.0.1:";
  if (!process_->WaitForLine(announce, std::chrono::seconds(20))) {
    failure_ = package + " did not announce its port";
    return;
  }
  for (const auto& line : process_->Lines()) {
    size_t at = line.find(announce);
    if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + announce.size());
  }
}

// Defined here because deleting through the unique_ptr needs the complete AgentProcess, which the
// header only declares.
HTTPPeer::~HTTPPeer() = default;

std::string HTTPPeer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tev::testing
