#include "proto/request_path.hpp"

#include <optional>
#include <string_view>

#include "lib/core/ascii.hpp"

namespace proto {
namespace {

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = core::HexDigitValue(s[i + 1]), lo = core::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The path part of a request-target in origin form ("/a?b") or absolute
// form ("https://host/a?b").
std::string_view targetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) return target;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  const auto slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
}

}  // namespace

std::string DecodedPath(const http::Request& r) {
  if (r.target.empty()) return r.path;
  // The server refuses targets with broken escapes before any handler runs;
  // should one come through anyway, the router's path is the best answer.
  return percentDecode(targetPath(r.target)).value_or(r.path);
}

}  // namespace proto
