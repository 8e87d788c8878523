#include "lib/log/encoding.hpp"

#include <charconv>
#include <cmath>

#include "lib/core/quote.hpp"

namespace slog::detail {
namespace {

// Printable as Go's strconv.IsPrint judges the characters a log line is
// likely to hold: C1 controls, the soft hyphen, line and paragraph
// separators and the byte order mark are not.
bool unprintable(char32_t r) { return r < 0xA0 || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF; }

}  // namespace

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
  core::AppendQuoted(out, text, {.replaceInvalidUtf8 = true, .escapeCharacter = unprintable});
}

}  // namespace slog::detail
