// The start of the agent's own small HTTP listeners, once their socket is bound.
#pragma once

#include <thread>

namespace httplib {
class Server;
}

namespace tev {

// Runs server's loop on thread (a bound server) and waits up to 2 s for the
// loop to begin, because a stop before then would be lost and the join would
// wait for ever. False when it did not begin; thread is joinable either way.
bool RunBoundServer(httplib::Server& server, std::thread& thread);

}  // namespace tev
