#include "lib/http/h2/h2_request.hpp"

#include <charconv>

#include "lib/http/server/request_target.hpp"

namespace http {
namespace {

// The per-field overhead HTTP/2 adds when it sizes a header list.
constexpr std::uint64_t kFieldOverhead = 32;

}  // namespace

void H2RequestHead::Add(std::string_view name, std::string_view value) {
  listSize_ += name.size() + value.size() + kFieldOverhead;
  if (TooLarge()) return;
  if (name == ":method") {
    method_ = value;
  } else if (name == ":path") {
    path_ = value;
  } else if (name == ":authority") {
    authority_ = value;
  } else if (name.starts_with(':')) {
    // :scheme (and :protocol) carry nothing a handler reads.
  } else if (name == "cookie") {
    // HTTP/2 may split one cookie field into many; handlers expect the one
    // field HTTP/1.1 would carry.
    if (!cookie_.empty()) cookie_ += "; ";
    cookie_ += value;
  } else {
    fields_.Add(CanonicalHeaderKey(name), value);
  }
}

std::optional<std::uint64_t> H2RequestHead::ContentLength() const {
  std::string text = fields_.Get("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool H2RequestHead::ExpectsContinue() const {
  return EqualFold(fields_.Get("Expect"), "100-continue");
}

core::Status H2RequestHead::Build(Request& req) const {
  // CONNECT names an authority instead of a path, as its HTTP/1.1 request
  // line would.
  std::string target = method_ == "CONNECT" ? authority_ : path_;
  auto parsed = ParseRequestTarget(method_, target);
  if (!parsed) return std::unexpected(parsed.error());

  req.method = method_;
  req.target = std::move(target);
  req.path = std::move(parsed->path);
  req.decodedPath = std::move(parsed->decodedPath);
  req.rawQuery = std::move(parsed->rawQuery);
  req.protoMajor = 2;
  req.protoMinor = 0;
  req.header = fields_;
  if (!cookie_.empty()) req.header.Add("Cookie", cookie_);
  req.host = authority_.empty() ? fields_.Get("Host") : authority_;
  return {};
}

}  // namespace http
