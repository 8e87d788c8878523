#pragma once
// The monitoring guard of the server's run step: what must happen on every
// way out of Run while monitoring is enabled.
//
// The server calls it like this, after its "already running" check and with
// the flag clearing declared first so that it happens after the guard:
//
//   core::Status Server::Run(core::ContextPtr ctx) {
//     if (running_.exchange(true)) return core::Fail("server is already running");
//     ClearOnExit clearRunning(running_);   // destroyed after the guard ran
//     monitoring::RunGuard guard{.enabled = config_.Monitoring.Sentry.Enabled,
//                                .monitor = monitor_,
//                                .startTime = startTime};
//     return guard.Run([&] { return serve(ctx); });   // steps 3 and later
//   }
//
// With `enabled`, an exception escaping the steps is stopped: the
// "app.runtime" context gets the life span since `startTime`, the fault is
// reported (type, text, stack) and Run returns success. Then, on every way
// out, the guard flushes for at most `flushLimit`. This blocks the calling
// thread, so the steps must run on a thread of their own, never on an I/O
// thread. Without `enabled` the steps run bare: a fault passes on and
// nothing waits. `enabled` is the configuration switch, not whether
// initialisation succeeded: with an inactive monitor faults are still
// stopped, their reports go nowhere and the flush returns at once.

#include <chrono>
#include <concepts>
#include <type_traits>
#include <cxxabi.h>

#include "lib/core/error.hpp"
#include "lib/monitoring/monitor.hpp"

namespace monitoring {

struct RunGuard {
  bool enabled = false;
  Monitor monitor;
  std::chrono::steady_clock::time_point startTime;
  std::chrono::milliseconds flushLimit = std::chrono::seconds(5);

  template <class Steps>
    requires std::same_as<std::invoke_result_t<Steps>, core::Status>
  core::Status Run(Steps&& steps) const {
    if (!enabled) return steps();
    core::Status result;
    try {
      result = steps();
    } catch (const abi::__forced_unwind&) {
      // Thread cancellation unwinds with this; it must go on.
      monitor.Flush(flushLimit);
      throw;
    } catch (...) {
      reportCurrentFault();
      result = {};
    }
    monitor.Flush(flushLimit);
    return result;
  }

 private:
  // Called inside a catch handler: reports the exception being handled.
  void reportCurrentFault() const;
};

}  // namespace monitoring
