/*
 * Turns each operation on the test origin into one HTTP request to its control URL and the JSON
 * reply into a status or value. The public methods build an endpoint and a body and hand them to
 * call, which does the transfer and the error checks for them. An Origin object holds nothing but
 * the URL: routes and counters live in the origin process, so objects with the same URL act on the
 * same state.
 */
#include "e2e_support/origin_control.hpp"

#include <cctype>
#include <cstdlib>

#include "e2e_support/http_fetch.hpp"

namespace e2e {
namespace {

// A variable that is set but empty counts as unset.
std::string defaultControlUrl() {
  const char* url = std::getenv("SANDBOX_ORIGIN_CONTROL");
  return url != nullptr && *url != '\0' ? url : "http://127.0.0.1/_origin";
}

// Leaves letters, digits and "-_.~/" alone and writes other bytes as % and two hex digits: '&' is
// 0x26, so c >> 4 is 2 and c & 15 is 6, giving "%26". The bytes are read as unsigned because
// std::isalnum does not accept negative values and the shift must stay within 0 to 15.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Origin::Origin() : Origin(defaultControlUrl()) {}

Origin::Origin(std::string controlUrl) : controlUrl_(std::move(controlUrl)) {}

// Succeeds only for status 200 with a JSON body. The body is parsed before the status is looked
// at, so that an error reply can supply its own message; a reply that is not JSON fails whatever
// its status.
core::Result<boost::json::value> Origin::call(std::string method, std::string_view endpoint,
                                              std::string body) {
  auto response = Fetch(FetchRequest{.url = controlUrl_ + std::string(endpoint),
                                     .method = std::move(method),
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = std::move(body)});
  if (!response) return core::Fail(core::wrap("origin control: ", response.error()));
  boost::system::error_code ec;
  auto value = boost::json::parse(response->body, ec);
  if (ec) return core::Fail("origin control: not JSON: " + response->body);
  if (response->status != 200) {
    // Null when the reply is no object or has no "error"; the raw body is then quoted instead.
    const auto* error = value.is_object() ? value.as_object().if_contains("error") : nullptr;
    return core::Fail("origin control: " + std::to_string(response->status) + " " +
                      (error && error->is_string() ? std::string(error->as_string()) : response->body));
  }
  return value;
}

core::Status Origin::Reset() {
  auto result = call("POST", "/reset");
  if (!result) return core::Fail(result.error());
  return {};
}

core::Status Origin::Route(std::string_view path, boost::json::object answer) {
  // Replaces a "path" the caller may have put into answer.
  answer["path"] = path;
  auto result = call("POST", "/routes", boost::json::serialize(answer));
  if (!result) return core::Fail(result.error());
  return {};
}

core::Status Origin::RouteSequence(std::string_view path, boost::json::array answers) {
  // Goes to the same endpoint as Route, but with the answers in a "responses" array instead of
  // fields beside the path.
  boost::json::object route{{"path", path}, {"responses", std::move(answers)}};
  auto result = call("POST", "/routes", boost::json::serialize(route));
  if (!result) return core::Fail(result.error());
  return {};
}

core::Status Origin::RemoveRoute(std::string_view path) {
  auto result = call("DELETE", "/routes?path=" + queryEscape(path));
  if (!result) return core::Fail(result.error());
  return {};
}

core::Status Origin::OpenGate(std::string_view name) {
  auto result = call("POST", "/gates?open=" + queryEscape(name));
  if (!result) return core::Fail(result.error());
  return {};
}

core::Result<std::int64_t> Origin::Requests(std::string_view path) {
  auto stats = call("GET", "/stats");
  if (!stats) return core::Fail(stats.error());
  const auto* count = stats->at("requests").as_object().if_contains(path);
  // A path without a counter gives 0, not a failure, so a test can check that nothing was
  // requested.
  return count ? count->to_number<std::int64_t>() : 0;
}

core::Result<OriginConnections> Origin::Connections() {
  auto stats = call("GET", "/stats");
  if (!stats) return core::Fail(stats.error());
  const auto& connections = stats->at("connections");
  return OriginConnections{.https = connections.at("https").to_number<std::int64_t>(),
                           .http = connections.at("http").to_number<std::int64_t>()};
}

core::Result<boost::json::array> Origin::RequestLog() {
  auto log = call("GET", "/requests");
  if (!log) return core::Fail(log.error());
  // The reply is local to this call, so its array is moved out rather than copied.
  return std::move(log->as_array());
}

}  // namespace e2e
