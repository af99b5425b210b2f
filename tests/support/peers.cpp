#include "peers.h"

#include <fstream>
#include <iterator>

#include "json_util.h"

namespace tev::testing {

std::string PeerEntryScript(const std::string& package) {
  std::string dir = std::string(TEV_SOURCE_DIR) + "/tests/peers/node_modules/" + package;
  std::ifstream in(dir + "/package.json");
  if (!in) return "";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pkg = ParseJSON(text);
  if (!pkg || !pkg->is_object() || !pkg->contains("bin")) return "";
  const json& bin = (*pkg)["bin"];
  if (bin.is_string()) return dir + "/" + bin.get<std::string>();
  if (bin.is_object() && !bin.empty() && bin.begin()->is_string()) return dir + "/" + bin.begin()->get<std::string>();
  return "";
}

}  // namespace tev::testing
