// The tev-sandbox command line: "serve" runs the sandbox; the other commands
// talk to a running one through its admin endpoints.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tev::sandbox {

// args excludes the program name. Returns the exit status: 0, 1 on failure,
// 2 on a usage error. "serve" returns only after SIGINT or SIGTERM.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

extern const char* const kUsage;

}  // namespace tev::sandbox
