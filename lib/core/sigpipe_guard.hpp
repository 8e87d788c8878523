#pragma once
// A write to a pipe or socket whose reader is gone must fail with EPIPE, not
// end the process. While a guard lives, SIGPIPE is blocked for this thread;
// a SIGPIPE that the write raised is taken off the thread again before the
// old mask comes back.

#include <signal.h>

namespace core {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // The guarded write failed with EPIPE, so a SIGPIPE may be pending.
  void BrokePipe() { brokePipe_ = true; }

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
  bool wasBlocked_ = false;
  bool brokePipe_ = false;
};

// True when the process ignores SIGPIPE (the service does): its writes need
// no guard.
bool BrokenPipesIgnored();

}  // namespace core
