#include "proto/quote.hpp"

#include <fmt/format.h>

#include "proto/utf8.hpp"

namespace proto {
namespace {

// Characters that a reader of an error text could not see or tell apart
// from a blank: C1 controls, non-blank spaces, format and private-use
// characters, and non-characters.
bool invisible(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || r == 0x061C ||
         (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
         (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFFFE ||
         r == 0xFFFF || r >= 0xF0000;
}

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: out += fmt::format("\\x{:02x}", c);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        appendControl(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s.substr(i));
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", c);
    } else if (invisible(r.value)) {
      out += r.value > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(r.value))
                              : fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
  return out;
}

}  // namespace proto
