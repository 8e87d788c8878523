/*
 * Appends a time point to the caller's string as local wall-clock text with a trimmed fraction and
 * the zone offset.
 */
#include <ctime>

#include <fmt/format.h>

#include "lib/log/sink.hpp"

namespace slog::detail {

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps nanos non-negative for times before 1970.
  auto seconds = floor<std::chrono::seconds>(when);
  auto nanos = duration_cast<nanoseconds>(when - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                 local.tm_min, local.tm_sec);
  if (nanos != 0) {
    char digits[10];
    // All nine digits are filled from the right, zeros included: 120000000 trims n to 2 and gives
    // .12. The non-zero value guarantees a digit that stops the trimming.
    int n = 9;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // With the sign split off, both divisions work on a positive number: -18000 becomes -05:00.
  if (offset < 0) offset = -offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace slog::detail
