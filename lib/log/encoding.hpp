#pragma once
// Text encodings of the two output forms beyond lib/core's JSON strings: JSON
// numbers, and the console's quoting of text values.

#include <string>
#include <string_view>

namespace slog::detail {

// A finite double as a JSON number in the shortest form that reads back as
// the same value: plain decimals from 1e-6 up to 1e21, exponent form outside
// ("1e-7", "1e+21").
void AppendJSONFloat(std::string& out, double value);

// True when a console text value must be quoted: it holds a blank, a double
// quote, a backslash or a byte outside printable ASCII.
bool NeedsQuote(std::string_view text);

// `text` in double quotes with backslash escapes (\n, \t, \x1b, \u00a0 ...);
// printable non-ASCII characters stay as they are and bytes that are not
// valid UTF-8 become U+FFFD.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace slog::detail
