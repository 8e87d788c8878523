#include "proto/quote.hpp"

#include "lib/core/quote.hpp"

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

}  // namespace

std::string Quote(std::string_view s) { return core::Quote(s, {.escapeCharacter = invisible}); }

}  // namespace proto
