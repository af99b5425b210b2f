// The process entry: the start-up stages in their fixed order, signal handling,
// the notification loop with reconnection, and shutdown.
#pragma once

namespace tev {

// Runs the agent; returns the process exit status.
int RunAgent();

}  // namespace tev
