/*
 * Turns a nanosecond count into short text, choosing the unit by magnitude. FormatDuration sets
 * the sign aside and works on the unsigned magnitude, while decimal writes fractions with integer
 * division alone, so no digit is lost to floating-point rounding.
 */
#include "lib/monitoring/duration.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace monitoring {
namespace {

// "<whole>.<fraction>" for value / 10^digits, fraction without trailing zeros.
std::string decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = fmt::format("{}", value / scale);
  std::uint64_t fraction = value % scale;
  // Whole values leave here, so the trimming loop below is sure to stop at a non-zero digit.
  if (fraction == 0) return text;
  // Padding keeps the fraction's leading zeros: 1,000,000,001 with 9 digits leaves 1, written
  // "000000001".
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  if (count == 0) return "0s";
  bool negative = count < 0;
  // Unsigned so that the most negative value has a magnitude too.
  std::uint64_t ns = negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string text;
  if (ns < 1'000) {
    text = fmt::format("{}ns", ns);
  } else if (ns < 1'000'000) {
    text = decimal(ns, 3) + "µs";
  } else if (ns < 1'000'000'000) {
    text = decimal(ns, 6) + "ms";
  } else {
    std::uint64_t seconds = ns / 1'000'000'000;
    std::uint64_t hours = seconds / 3600;
    std::uint64_t minutes = seconds / 60 % 60;
    // Whole seconds and the rest are joined in nanoseconds so that one call writes both:
    // 3,400,000,000 becomes "3.4".
    std::string secs = decimal(seconds % 60 * 1'000'000'000 + ns % 1'000'000'000, 9) + "s";
    if (hours > 0) {
      text = fmt::format("{}h{}m{}", hours, minutes, secs);
    } else if (minutes > 0) {
      text = fmt::format("{}m{}", minutes, secs);
    } else {
      text = secs;
    }
  }
  return negative ? "-" + text : text;
}

}  // namespace monitoring
