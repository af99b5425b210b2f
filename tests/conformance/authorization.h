// The administrator's part of an authorization, for the conformance adapter:
// run `tev-agent auth NAME`, open the address it prints as a browser would
// (the suite's authorization server sends the browser straight back), and
// wait for the command to say that it is done.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/result.h"

namespace tev::testing {

// The most one authorization may take here: the suite's servers answer at once.
inline constexpr std::chrono::seconds kAuthTimeout{10};

// Runs program ("auth", server) in cwd with env; OK once it exits 0. The error
// holds what the command wrote.
Status AuthorizeAsAdministrator(const std::string& program, const std::string& server,
                                const std::map<std::string, std::string>& env, const std::string& cwd,
                                std::chrono::milliseconds timeout);

}  // namespace tev::testing
