#include "lib/http/server/h1_wire.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <iterator>

#include "lib/http/message/http_date.hpp"

namespace http {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

void appendValue(std::string& out, std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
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
  if (contentLength) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *contentLength);
  out += "\r\n";
  return out;
}

std::string ServerErrorResponse(int status) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nDate: {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      body, HTTPDateNow(), body.size(), body);
}

}  // namespace http
