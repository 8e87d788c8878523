#include "lib/log/encoding.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace slog::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the UTF-8 sequence at `s[i]`. Returns its length, or 0 when the
// byte there does not start a valid sequence (overlong forms, surrogates and
// code points above U+10FFFF are invalid).
size_t validSequence(std::string_view s, size_t i, char32_t& rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (byte(i + k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(1)) return 0;
    rune = (char32_t(b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    rune = (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    rune = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(i + 1) & 0x3F) << 12) |
           (char32_t(byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool plainJSONByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void appendHexEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Printable as Go's strconv.IsPrint judges the characters a log line is
// likely to hold: C1 controls, the soft hyphen, line and paragraph
// separators and the byte order mark are not.
bool printableRune(char32_t r) {
  if (r < 0xA0) return false;
  return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (plainJSONByte(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t rune;
      if (size_t n = validSequence(text, i, rune)) {
        i += n;
        continue;
      }
    }
    out.append(text.substr(start, i - start));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          appendHexEscape(out, 'u', c, 4);
        } else {
          out += "\\ufffd";
        }
    }
    ++i;
    start = i;
  }
  out.append(text.substr(start));
  out += '"';
}

void AppendJSONFloat(std::string& out, double value) {
  double magnitude = std::fabs(value);
  auto format = (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21))
                    ? std::chars_format::scientific
                    : std::chars_format::fixed;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  std::string_view digits(buf, static_cast<size_t>(end - buf));
  // "1e-07" -> "1e-7", as JavaScript and Go's JSON encoder write it.
  size_t n = digits.size();
  if (format == std::chars_format::scientific && n >= 4 && digits[n - 4] == 'e' &&
      digits[n - 3] == '-' && digits[n - 2] == '0') {
    out.append(digits.substr(0, n - 2));
    out += digits[n - 1];
    return;
  }
  out.append(digits);
}

bool NeedsQuote(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '\\' || c == '"') return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t rune;
      size_t n = validSequence(text, i, rune);
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else if (printableRune(rune)) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        if (rune < 0x10000) {
          appendHexEscape(out, 'u', rune, 4);
        } else {
          appendHexEscape(out, 'U', rune, 8);
        }
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHexEscape(out, 'x', c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace slog::detail
