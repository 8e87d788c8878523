#pragma once
// Double-quoted text with backslash escapes, in the manner of Go's %q: the
// form in which log lines, error texts and usage lines show a value exactly,
// unprintable bytes included. Every such text in the tree is written here, so
// that they escape alike; a caller chooses only what its readers rely on.

#include <string>
#include <string_view>

namespace core {

struct QuoteStyle {
  // A byte that does not start a valid UTF-8 sequence: U+FFFD when true,
  // \xhh when false.
  bool replaceInvalidUtf8 = false;
  // Valid non-ASCII characters to write as \uhhhh (\Uhhhhhhhh above U+FFFF)
  // instead of as they are; none when null.
  bool (*escapeCharacter)(char32_t) = nullptr;
};

// `text` in double quotes: \" and \\ escaped, \a \b \f \n \r \t \v for those
// controls, \xhh for other ASCII controls and DEL; non-ASCII as `style` says.
void AppendQuoted(std::string& out, std::string_view text, const QuoteStyle& style = {});
std::string Quote(std::string_view text, const QuoteStyle& style = {});

}  // namespace core
