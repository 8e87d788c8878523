/*
 * Turns the first SIGTERM or SIGINT into a cancelled context. The handler only writes a byte to a
 * pipe, and a detached thread blocked on the read end then calls Cancel(), whose locks and
 * callbacks are off limits inside a handler. Pipe and thread exist before the handlers go in.
 */
#include "cmd/assets-proxy/process_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace cmd {
namespace {

std::atomic<int> signalsSeen{0};
int wakePipe[2] = {-1, -1};

// Only async-signal-safe calls: the first signal wakes the watcher thread,
// the second ends the process where it stands.
void onStopSignal(int signo) {
  // fetch_add gives the count before this signal: 0 lets the first pass, while a second SIGINT (2)
  // exits with 130.
  if (signalsSeen.fetch_add(1) > 0) ::_exit(128 + signo);
  // The write may change errno under the interrupted code, which could be about to read it.
  const int savedErrno = errno;
  char byte = 1;
  ssize_t ignored = ::write(wakePipe[1], &byte, 1);
  (void)ignored;
  errno = savedErrno;
}

}  // namespace

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

core::ContextPtr WatchStopSignals() {
  auto stop = core::Context::WithCancel(core::Context::Background());
  if (::pipe2(wakePipe, O_CLOEXEC) != 0) return stop;
  std::thread([stop, readEnd = wakePipe[0]] {
    char byte;
    while (::read(readEnd, &byte, 1) < 0 && errno == EINTR) {
    }
    stop->Cancel();
  }).detach();
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return stop;
}

}  // namespace cmd
