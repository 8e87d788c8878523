#pragma once
// One report in Sentry's event form, and the envelope that carries it to the
// project's envelope endpoint.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/monitoring/stack.hpp"

namespace monitoring {

// A named context of the scope: members and their values.
using ContextValue = std::variant<bool, std::string>;
using Context = std::map<std::string, ContextValue, std::less<>>;
using Contexts = std::map<std::string, Context, std::less<>>;

struct ExceptionValue {
  std::string type;
  std::string value;
  std::vector<Frame> stack;  // innermost frame first, as CurrentStack gives it
};

struct Event {
  std::string level;  // "error" for captured errors, "fatal" for faults
  bool handled = true;
  // Oldest first, as Sentry orders chained exceptions: the root cause leads,
  // the outermost error comes last.
  std::vector<ExceptionValue> exceptions;
  Contexts contexts;
};

// What every report of this process carries.
struct Identity {
  std::string release;
  std::string dist;
  std::string environment;
};

// The client's name in reports and in the X-Sentry-Auth header.
inline constexpr std::string_view kClientName = "assets-proxy.monitoring/1.0.0";

// 32 lower-case hexadecimal digits from the system's random source.
std::string NewEventId();

// The envelope: its header line, then one "event" item with its length.
std::string EncodeEnvelope(const Event& event, const Identity& identity, std::string_view eventId,
                           std::chrono::system_clock::time_point now);

}  // namespace monitoring
