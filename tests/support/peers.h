// The real MCP servers installed for the tests in tests/peers by npm.
#pragma once

#include <string>

namespace tev::testing {

// The entry script of an installed package (its package.json "bin"), or "" when
// the package is not installed.
std::string PeerEntryScript(const std::string& package);

}  // namespace tev::testing
