/*
 * Builds the bytes that open an HTTP/1.1 answer. SerializeResponseHead appends to one string the
 * status line, the fields in their order, the length and the blank line, with isToken and
 * appendValue filtering names and values on the way. ServerErrorResponse formats a complete answer
 * by itself and shares just StatusText with that path.
 */
#include "lib/http/server/h1_wire.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "lib/core/ascii.hpp"
#include "lib/http/message/http_date.hpp"

namespace http {

namespace {

bool isToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return core::IsTokenChar(c); });
}

// Trims first, so line breaks at the ends vanish and only inner ones turn into blanks, one for
// one: "a\r\nb" keeps its length and gets two blanks.
void appendValue(std::string& out, std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return;
  const std::size_t start = out.size();
  out.append(value);
  // Values seldom hold a line break; memchr finds that out faster than a
  // look at each byte.
  if (std::memchr(value.data(), '\r', value.size()) == nullptr &&
      std::memchr(value.data(), '\n', value.size()) == nullptr) {
    return;
  }
  // Starts at this value's first byte; starting earlier would blank out the line ends already in
  // `out`.
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

}  // namespace

std::string StatusText(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (status < 100 || status > 999 || reason == "<unknown-status>") {
    return fmt::format("status code {}", status);
  }
  return std::string(reason);
}

std::string SerializeResponseHead(int status, const Headers& header,
                                  std::optional<std::uint64_t> contentLength) {
  // Sized once: the head is built for every response.
  std::size_t size = 64;
  for (const auto& [name, value] : header.Fields()) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {:03d} {}\r\n", status, StatusText(status));
  for (const auto& [name, value] : header.Fields()) {
    if (!isToken(name)) continue;
    out += name;
    out += ": ";
    appendValue(out, value);
    out += "\r\n";
  }
  // Fields are copied as they stand, so `header` must not hold a Content-Length when this is set,
  // or two would go out; FinalizeResponse removes it. Zero still writes a line, nullopt writes
  // none.
  if (contentLength) {
    out += "Content-Length: ";
    out += fmt::format_int(*contentLength).c_str();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string ServerErrorResponse(int status) {
  // Serves as the end of the status line and as the body: for 400 it is "400 Bad Request", so
  // Content-Length says 15.
  std::string body = fmt::format("{} {}", status, StatusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nDate: {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      body, HTTPDateNow(), body.size(), body);
}

}  // namespace http
