#pragma once
// White space in the Unicode sense, for texts that people type: journal
// keys, and the keys and URLs the administration service is given.

#include <string_view>

namespace core {

// s without white space at either end, white space in the Unicode sense:
// ASCII space, \t \n \v \f \r, U+0085, U+00A0 and the Unicode space
// separators, recognised in UTF-8.
std::string_view TrimSpace(std::string_view s);

// True when s begins or ends with such white space.
bool HasSurroundingSpace(std::string_view s);

}  // namespace core
