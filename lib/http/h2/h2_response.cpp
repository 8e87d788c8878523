/*
 * Turns a finished response into the field list of an HTTP/2 header block and writes the server's
 * own error answers. Each name is first lowered and checked, then names bound to one connection
 * are dropped, and only then is the value cleaned. The length comes from the framing, so a
 * handler's own content-length cannot contradict it.
 */
#include "lib/http/h2/h2_response.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "lib/core/ascii.hpp"
#include "lib/http/server/h1_wire.hpp"

namespace http {
namespace {

// An empty result stands for a name that is empty or holds a character outside the token set; the
// caller drops that field.
std::string lowerToken(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (!core::IsTokenChar(c)) return {};
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return out;
}

bool connectionSpecific(std::string_view lowerName, std::string_view value) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
      "content-length"};  // content-length comes from the framing alone
  for (auto n : kNames) {
    if (lowerName == n) return true;
  }
  // HTTP/2 allows te with this one value.
  return lowerName == "te" && !EqualFold(value, "trailers");
}

// The ends are trimmed first, so only inner breaks turn into spaces: a, CR, LF, b becomes a, two
// spaces, b.
std::string cleanValue(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

std::vector<H2Field> H2ResponseFields(const ResponseFraming& framing, const Headers& header) {
  std::vector<H2Field> out;
  out.reserve(header.Fields().size() + 2);
  out.emplace_back(":status", fmt::format("{:03d}", framing.status));
  for (const auto& [name, value] : header.Fields()) {
    std::string lower = lowerToken(name);
    if (lower.empty() || connectionSpecific(lower, value)) continue;
    out.emplace_back(std::move(lower), cleanValue(value));
  }
  if (framing.contentLength && BodyAllowedForStatus(framing.status)) {
    out.emplace_back("content-length", std::to_string(*framing.contentLength));
  }
  return out;
}

void WriteServerError(Response& res, int status) {
  res.Reset();
  res.Header().Clear();
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.WriteHeader(status);
  res.Write(fmt::format("{} {}", status, StatusText(status)));
}

}  // namespace http
