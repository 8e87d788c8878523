/*
 * Takes errors and faults from the caller to the delivery queue. Each capture builds an Event,
 * adds a copy of the scope's contexts, encodes it on the calling thread and hands the finished
 * text to the dispatcher, which passes it to the transport through a callback.
 */
#include "lib/monitoring/monitor.hpp"

#include <algorithm>
#include <mutex>

#include "lib/core/plainlog.hpp"
#include "lib/monitoring/transport.hpp"

namespace monitoring {

// The state that copies of a Monitor share. Identity and transport are const and read without a
// lock; scopeMu guards contexts. The dispatcher's callback holds `this`, so a Client must stay at
// one address.
struct Monitor::Client {
  Client(Identity id, Transport t, std::size_t capacity, LogFn log)
      : identity(std::move(id)),
        transport(std::move(t)),
        dispatcher(
            capacity,
            [this](const std::string& report, const std::atomic<bool>& abort) {
              return transport.Send(report, abort);
            },
            std::move(log)) {}

  const Identity identity;
  const Transport transport;
  std::mutex scopeMu;
  Contexts contexts;
  // Last, so that its worker stops before the transport it uses goes away.
  Dispatcher dispatcher;
};

core::Result<Monitor> Init(Options options) {
  auto dsn = ParseDsn(options.dsn);
  if (!dsn) return std::unexpected(dsn.error());
  auto transport = Transport::New(*dsn);
  if (!transport) return std::unexpected(transport.error());
  LogFn log = options.log ? std::move(options.log) : LogFn([](std::string_view line) {
    core::plainlog::Print(line);
  });
  // A capacity of 0 is raised to 1, so there is room for a report to wait.
  return Monitor(std::make_shared<Monitor::Client>(
      Identity{std::move(options.release), std::move(options.dist), std::move(options.environment)},
      std::move(*transport), std::max<std::size_t>(options.queueCapacity, 1), std::move(log)));
}

void Monitor::SetContext(std::string name, Context members) const {
  if (!client_) return;
  std::lock_guard lock(client_->scopeMu);
  client_->contexts[std::move(name)] = std::move(members);
}

void Monitor::CaptureError(const core::Error& err) const {
  if (!client_) return;
  Event event{.level = "error", .handled = true};
  // Walks from the outermost error to its root; the reversal below then puts the root first.
  for (const core::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    event.exceptions.push_back({e->Kind().empty() ? "core::Error" : e->Kind(), e->Message(), {}});
  }
  std::reverse(event.exceptions.begin(), event.exceptions.end());
  capture(std::move(event));
}

void Monitor::CaptureFault(std::string type, std::string what, std::vector<Frame> stack) const {
  if (!client_) return;
  Event event{.level = "fatal", .handled = false};
  event.exceptions.push_back({std::move(type), std::move(what), std::move(stack)});
  capture(std::move(event));
}

bool Monitor::Flush(std::chrono::milliseconds limit) const {
  return !client_ || client_->dispatcher.Flush(limit);
}

void Monitor::capture(Event event) const {
  {
    // Held only for the copy, so encoding doesn't keep other threads from setting contexts.
    std::lock_guard lock(client_->scopeMu);
    event.contexts = client_->contexts;
  }
  // The time is taken at capture, so waiting in the queue doesn't shift it.
  client_->dispatcher.Enqueue(EncodeEnvelope(event, client_->identity, NewEventId(),
                                             std::chrono::system_clock::now()));
}

}  // namespace monitoring
