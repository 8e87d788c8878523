/*
 * Checks the exact text of FormatDuration from a table whose rows sit on the unit borders, on zero
 * units in the middle or at the end, and on negative values.
 */
#include "lib/monitoring/duration.hpp"

#include <gtest/gtest.h>

namespace monitoring {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatsLikeTheServiceLog) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // The last row has magnitude 2^63, one more than the signed type can hold.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {50ms, "50ms"},
      {1500us, "1.5ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1s + 1ns, "1.000000001s"},
      {61s, "1m1s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 400ms, "1h2m3.4s"},
      {100h + 59s, "100h0m59s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // The raw count names the failing row.
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace monitoring
