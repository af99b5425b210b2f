// The program's few arguments: --help and --version print and exit; no
// argument runs the agent; "auth NAME" authorizes a server; anything else is
// refused with exit status 2.
#pragma once

#include <string>
#include <vector>

namespace tev {

// The version of this build, as in "tev-agent <version>".
const char* Version();

struct CommandLine {
  bool run = false;  // no argument: run the agent
  std::string authServer;  // "auth NAME": authorize that server and exit
  int status = 0;    // otherwise the exit status, after out and err are written
  std::string out;   // for standard output
  std::string err;   // for standard error
};

// args without the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text with every setting of Settings(); readme names where the
// README is.
std::string HelpText(const std::string& readme);

// Where the installed README lies beside the running binary
// (<prefix>/bin/tev-agent -> <prefix>/share/doc/tev-agent/README.md), or a
// pointer to the source tree when it is not installed.
std::string ReadmeLocation();

}  // namespace tev
