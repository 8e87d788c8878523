/*
 * Turns the text of a Range value into a ByteRange in two stages. The syntax is checked first, and
 * anything malformed leaves as the default Whole. Only a well-formed interval is then held against
 * the size, which decides between Part and Unsatisfiable.
 */
#include "lib/http/message/byte_range.hpp"

#include <charconv>
#include <optional>

#include "lib/core/ascii.hpp"
#include "lib/http/message/message.hpp"

namespace http {
namespace {

// Digits only, nothing else, no overflow.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // For an unsigned type from_chars accepts no sign or blank, and it reports overflow in ec.
  // Comparing end with the end of the text turns down trailing characters, as in "2x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

ByteRange ParseByteRange(std::string_view value, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  value = core::TrimBlanks(value);
  if (value.size() < unit.size() || !EqualFold(value.substr(0, unit.size()), unit)) return {};
  const std::string_view interval = core::TrimBlanks(value.substr(unit.size()));
  if (interval.find(',') != std::string_view::npos) return {};
  const auto dash = interval.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = interval.substr(0, dash);
  const std::string_view to = interval.substr(dash + 1);

  if (from.empty()) {
    const auto suffix = number(to);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {.kind = ByteRange::Kind::Unsatisfiable};
    // With size 10, a suffix of 3 gives 7..9, and 30 is cut to 10, giving 0..9. The zero test
    // above keeps size - 1 from wrapping.
    return {.kind = ByteRange::Kind::Part, .first = size - std::min(*suffix, size), .last = size - 1};
  }
  const auto first = number(from);
  if (!first) return {};
  std::uint64_t last = 0;
  if (to.empty()) {
    last = UINT64_MAX;
  } else {
    const auto end = number(to);
    if (!end || *end < *first) return {};
    last = *end;
  }
  if (*first >= size) return {.kind = ByteRange::Kind::Unsatisfiable};
  return {.kind = ByteRange::Kind::Part, .first = *first, .last = std::min(last, size - 1)};
}

}  // namespace http
