#pragma once
// Durations written the way the rest of the service writes them ("1h0m0s",
// "2m3.5s", "1.5ms", "0s"), used for the life span in fault reports.

#include <chrono>
#include <string>

namespace monitoring {

// Hours, minutes and seconds with a decimal fraction without trailing zeros;
// leading zero units are left out and later ones always written. Below one
// second a single unit: "ms", "µs" or "ns".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace monitoring
