// The process entry: the start-up stages in their fixed order, signals and
// shutdown. The platform session's own stages live in session.h.
#pragma once

namespace tev {

// Runs the agent; returns the process exit status.
int RunAgent();

}  // namespace tev
