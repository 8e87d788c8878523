#include "lib/http/server/response_framing.hpp"

#include <charconv>
#include <string>

#include "lib/http/message/http_date.hpp"
#include "lib/http/message/sniff.hpp"

namespace http {
namespace {

// The first bytes of the body, across chunks, as much as sniffing looks at.
std::string sniffPrefix(const Response& res) {
  std::string head;
  for (const auto& chunk : res.Body()) {
    head.append(chunk.data.substr(0, 512 - head.size()));
    if (head.size() >= 512) break;
  }
  return head;
}

std::optional<std::uint64_t> parseLength(const std::string& text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

bool BodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

ResponseFraming FinalizeResponse(std::string_view method, Response& res) {
  ResponseFraming framing;
  framing.status = res.Status() == 0 ? 200 : res.Status();
  Headers& h = res.Header();
  if (!h.Has("Date")) h.Set("Date", HTTPDateNow());
  // The session frames the body itself; a handler's own framing would lie.
  h.Del("Transfer-Encoding");

  if (!BodyAllowedForStatus(framing.status)) {
    framing.sendBody = false;
    h.Del("Content-Length");
    if (framing.status == 304) h.Del("Content-Type");
    return framing;
  }

  if (!h.Has("Content-Type") && res.BytesWritten() > 0 && !res.Stream()) {
    h.Set("Content-Type", DetectContentType(sniffPrefix(res)));
  }

  if (method == "HEAD") {
    framing.sendBody = false;
    // A handler may announce the length of the body a GET would get.
    if (res.BytesWritten() > 0) {
      framing.contentLength = res.BytesWritten();
    } else if (h.Has("Content-Length")) {
      framing.contentLength = parseLength(h.Get("Content-Length"));
    }
  } else {
    framing.contentLength = res.BytesWritten();
  }
  h.Del("Content-Length");
  return framing;
}

}  // namespace http
