#pragma once
// A write to a pipe or socket whose reader is gone must fail with EPIPE, not
// end the process. While a guard lives, SIGPIPE is blocked for this thread;
// a SIGPIPE that the write raised is taken off the thread again before the
// old mask comes back.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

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

// Runs `write`, a call that returns what write(2) does and may raise
// SIGPIPE (splice, sendfile: they take no MSG_NOSIGNAL), guarded unless the
// process ignores the signal.
template <class Write>
ssize_t WriteWithoutSigpipe(Write&& write) {
  static const bool brokenPipesIgnored = BrokenPipesIgnored();
  if (brokenPipesIgnored) return write();
  SigpipeGuard guard;
  const ssize_t written = write();
  if (written < 0 && errno == EPIPE) guard.BrokePipe();
  return written;
}

}  // namespace core
