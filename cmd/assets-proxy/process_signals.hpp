#pragma once
// How the process meets signals. A closed pipe on standard output or error
// (a launcher that went away) must not end the service: SIGPIPE is ignored
// and every writer takes EPIPE as a failed write. SIGTERM and SIGINT ask for
// a clean stop; a second one while stopping ends the process at once.

#include "lib/core/context.hpp"

namespace cmd {

// Call first in main, before any thread starts or anything is written.
void IgnoreBrokenPipes();

// Installs the SIGTERM and SIGINT handlers. The returned context ends at the
// first of them; a second one ends the process at once with 128 + its
// number, the status a shell gives a process that a signal ended.
core::ContextPtr WatchStopSignals();

}  // namespace cmd
