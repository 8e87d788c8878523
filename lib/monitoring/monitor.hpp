#pragma once
// The error-monitoring client: reports errors and faults to a Sentry project.
//
// Init parses the DSN and starts the client; a default-constructed Monitor is
// inactive, and every operation on it does nothing (Flush returns at once).
// Copies share one client and its scope; the client stops when the last
// copy goes, abandoning reports that were not yet delivered.
//
// Reports are queued and delivered by a background thread, so capturing
// never waits on the network; only Flush waits, and at most for its limit.
// Flush blocks the calling thread: never call it on an I/O thread.
//
// The server's start-up, only when monitoring is enabled in the configuration:
//   auto started = monitoring::Init({.dsn = ..., .release = VERSION,
//                                    .dist = DISTRIBUTION, .environment = ENVIRONMENT});
//   keep *started, or log "sentry not initialized" (warn, the error in
//   "error") and keep an inactive Monitor; then SetContext("app.config", ...)
//   on whichever Monitor it kept. The run step's guard is in run_guard.hpp.
//
// The DSN holds the project's key: neither the Options nor a Monitor are
// ever to be logged, and no error or log line of this client quotes the DSN.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/monitoring/dispatcher.hpp"
#include "lib/monitoring/event.hpp"
#include "lib/monitoring/stack.hpp"

namespace monitoring {

struct Options {
  std::string dsn;
  std::string release;      // VERSION
  std::string dist;         // DISTRIBUTION
  std::string environment;  // ENVIRONMENT
  // Reports that may wait for delivery; the newest are dropped beyond it.
  std::size_t queueCapacity = 30;
  // Where the client reports its own troubles (a dropped or undeliverable
  // report); the plain process log when empty.
  LogFn log;
};

class Monitor {
 public:
  Monitor() = default;

  // False for a default-constructed Monitor.
  bool Active() const { return client_ != nullptr; }

  // Sets (or replaces) a named context of the scope; every later report
  // carries all contexts set so far.
  void SetContext(std::string name, Context members) const;

  // Reports an error: its text, and each of its causes (the Unwrap chain) as
  // a chained exception value, the root cause first.
  void CaptureError(const core::Error& err) const;

  // Reports a fault: the type and text of what was thrown and the stack
  // (innermost frame first) where it was caught.
  void CaptureFault(std::string type, std::string what, std::vector<Frame> stack) const;

  // Waits until the queued reports are handled, at most `limit`. True when
  // nothing is left to send (always, for an inactive Monitor).
  bool Flush(std::chrono::milliseconds limit) const;

 private:
  struct Client;
  explicit Monitor(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  void capture(Event event) const;
  friend core::Result<Monitor> Init(Options options);

  std::shared_ptr<Client> client_;
};

// Starts the client. An invalid DSN (or a libcurl that cannot start) is an
// error; the error's text never contains the DSN.
core::Result<Monitor> Init(Options options);

}  // namespace monitoring
