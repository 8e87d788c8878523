#pragma once
// Decoding of one UTF-8 sequence by the strict rules of RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace core::utf8 {

struct Rune {
  char32_t value = 0;
  std::size_t width = 1;  // bytes consumed; 1 for an invalid sequence
  bool valid = false;
};

// The character at the start of `s` (which must not be empty). An invalid
// sequence consumes one byte, so a caller can replace it and go on.
Rune Decode(std::string_view s);

}  // namespace core::utf8
