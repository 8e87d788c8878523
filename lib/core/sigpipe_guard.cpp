/*
 * Pairs a constructor that saves the thread's signal mask with a destructor that drains what
 * BrokePipe reported and then restores it.
 */
#include "lib/core/sigpipe_guard.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace core {

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipeOnly_);
  sigaddset(&pipeOnly_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  wasBlocked_ = sigismember(&previous_, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  // SIGPIPE was blocked before the guard, so the mask needs no change and a pending signal is left
  // to whoever blocked it.
  if (wasBlocked_) return;
  // The caller reads errno of its write after this.
  const int savedErrno = errno;
  if (brokePipe_) {
    timespec none{};
    // The zero timeout only polls. This must come before the mask is restored, or the pending
    // signal would be delivered then.
    while (sigtimedwait(&pipeOnly_, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = savedErrno;
}

bool BrokenPipesIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace core
