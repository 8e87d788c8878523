#include "lib/core/json_string.hpp"

#include "lib/core/utf8.hpp"

namespace core {
namespace {

void appendUnicodeEscape(std::string& out, char32_t code) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

bool htmlSensitive(char c) { return c == '<' || c == '>' || c == '&'; }

// Appends the escape for the ASCII byte `c` that cannot stand as it is:
// a letter escape where JSON has one, else \u00hh.
void appendAsciiEscape(std::string& out, char c) {
  constexpr std::string_view kLettered = "\"\\\b\f\n\r\t";
  constexpr std::string_view kLetters = "\"\\bfnrt";
  if (const auto k = kLettered.find(c); k != std::string_view::npos) {
    out += '\\';
    out += kLetters[k];
  } else {
    appendUnicodeEscape(out, static_cast<unsigned char>(c));
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text, JSONEscape escape) {
  const bool htmlSafe = escape == JSONEscape::kHTMLSafe;
  out += '"';
  // Runs of bytes that stand as they are go out in one append.
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      if (byte >= 0x20 && c != '"' && c != '\\' && !(htmlSafe && htmlSensitive(c))) {
        ++i;
        continue;
      }
      out.append(text.substr(plainFrom, i - plainFrom));
      appendAsciiEscape(out, c);
      plainFrom = ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text.substr(i));
    const bool lineEnd = r.value == 0x2028 || r.value == 0x2029;
    if (r.valid && !(htmlSafe && lineEnd)) {
      i += r.width;
      continue;
    }
    out.append(text.substr(plainFrom, i - plainFrom));
    if (r.valid) {
      // Valid JSON, but they end a line in JavaScript source.
      appendUnicodeEscape(out, r.value);
    } else {
      out += "\\ufffd";
    }
    i += r.width;
    plainFrom = i;
  }
  out.append(text.substr(plainFrom));
  out += '"';
}

}  // namespace core
