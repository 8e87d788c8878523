/*
 * Builds the text of one report. EncodeEnvelope assembles the JSON payload from fragments made by
 * the helpers, serializes it, and puts two JSON lines in front of it. The helpers share no state,
 * so the result follows from the arguments alone; the id and time come from the caller and appear
 * in both header and payload, which therefore agree.
 */
#include "lib/monitoring/event.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <ctime>
#include <random>

namespace monitoring {
namespace {

namespace json = boost::json;

// RFC 3339 in UTC with milliseconds, as Sentry's timestamps are written.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Seconds go through the calendar and the rest is appended: 1,500 ms gives second 1 and ".500".
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  // The reentrant form fills a local struct, so threads capturing at the same time don't overwrite
  // each other's result.
  gmtime_r(&seconds, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

json::object sdk() {
  // Both parts come from one constant, cut at its first slash: "assets-proxy.monitoring" and
  // "1.0.0".
  std::string_view name = kClientName.substr(0, kClientName.find('/'));
  std::string_view version = kClientName.substr(kClientName.find('/') + 1);
  return json::object{{"name", name}, {"version", version}};
}

json::object encodeContexts(const Contexts& contexts) {
  json::object out;
  for (const auto& [name, members] : contexts) {
    json::object context;
    for (const auto& [member, value] : members) {
      // Visiting assigns the type actually held, so a bool becomes a JSON true or false and not a
      // string.
      std::visit([&, m = member](const auto& v) { context[m] = v; }, value);
    }
    out[name] = std::move(context);
  }
  return out;
}

json::object encodeStack(const std::vector<Frame>& stack) {
  json::array frames;
  // Sentry lists the caller first and the innermost frame last.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    json::object frame{{"instruction_addr", fmt::format("{:#x}", it->address)}};
    // Names that could not be resolved are left out instead of sent empty; the address is there
    // for each frame.
    if (!it->function.empty()) frame["function"] = it->function;
    if (!it->module.empty()) frame["package"] = it->module;
    frames.push_back(std::move(frame));
  }
  return json::object{{"frames", std::move(frames)}};
}

json::object encodeException(const ExceptionValue& exception, bool handled) {
  json::object out{{"type", exception.type},
                   {"value", exception.value},
                   {"mechanism", json::object{{"type", "generic"}, {"handled", handled}}}};
  if (!exception.stack.empty()) out["stacktrace"] = encodeStack(exception.stack);
  return out;
}

}  // namespace

std::string NewEventId() {
  std::random_device random;
  std::string id;
  // Each draw is padded to 8 digits, so 4 draws make 32; unpadded, a small number would shorten
  // the id.
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", random());
  return id;
}

std::string EncodeEnvelope(const Event& event, const Identity& identity, std::string_view eventId,
                           std::chrono::system_clock::time_point now) {
  json::array exceptions;
  for (const auto& exception : event.exceptions) {
    exceptions.push_back(encodeException(exception, event.handled));
  }
  json::object payload{
      {"event_id", eventId},
      {"timestamp", rfc3339(now)},
      {"platform", "native"},
      {"level", event.level},
      {"release", identity.release},
      {"dist", identity.dist},
      {"environment", identity.environment},
      {"sdk", sdk()},
      {"contexts", encodeContexts(event.contexts)},
      {"exception", json::object{{"values", std::move(exceptions)}}},
  };
  // Serialized before the item header, whose length must be the byte count of exactly this text,
  // without the closing newline.
  std::string body = json::serialize(payload);

  json::object header{{"event_id", eventId}, {"sent_at", rfc3339(now)}, {"sdk", sdk()}};
  json::object item{{"type", "event"}, {"length", body.size()}, {"content_type", "application/json"}};
  return json::serialize(header) + "\n" + json::serialize(item) + "\n" + body + "\n";
}

}  // namespace monitoring
