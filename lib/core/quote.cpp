/*
 * Writes text between double quotes in one pass over its bytes. ASCII bytes go through appendAscii
 * one at a time; from 0x80 up, utf8::Decode takes one sequence and the style decides its form.
 * Output is only ever appended, so Quote is AppendQuoted on an empty string.
 */
#include "lib/core/quote.hpp"

#include <cstdint>

#include "lib/core/utf8.hpp"

namespace core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Digits go out from the highest down: 0x1b with two digits is shifted by 4, then by 0, and gives
// "1b".
void appendHexEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// An ASCII byte: as it is when printable, else a letter escape where C has
// one, else \xhh.
void appendAscii(std::string& out, unsigned char c) {
  // The two strings run in parallel: a tab is found at index 7, and kLetters[7] is t. Their order
  // must change together.
  constexpr std::string_view kLettered = "\"\\\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "\"\\abfnrtv";
  if (const auto k = kLettered.find(static_cast<char>(c)); k != std::string_view::npos) {
    out += '\\';
    out += kLetters[k];
  } else if (c < 0x20 || c == 0x7F) {
    appendHexEscape(out, 'x', c, 2);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, const QuoteStyle& style) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendAscii(out, c);
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text.substr(i));
    if (!r.valid) {
      if (style.replaceInvalidUtf8) {
        out += kReplacement;
      } else {
        appendHexEscape(out, 'x', c, 2);
      }
    } else if (style.escapeCharacter != nullptr && style.escapeCharacter(r.value)) {
      if (r.value > 0xFFFF) {
        appendHexEscape(out, 'U', r.value, 8);
      } else {
        appendHexEscape(out, 'u', r.value, 4);
      }
    } else {
      out.append(text.substr(i, r.width));
    }
    // The width is 1 after a failed decode, so the next byte gets its own try: in "\xc3(" the
    // parenthesis stands as it is.
    i += r.width;
  }
  out += '"';
}

std::string Quote(std::string_view text, const QuoteStyle& style) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, style);
  return out;
}

}  // namespace core
