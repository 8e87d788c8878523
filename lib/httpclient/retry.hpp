#pragma once
// The retry policy of the upstream client: five attempts, waiting 50, 100,
// 200, 400 and 800 ms after the failures. The waits run out even for a
// caller whose context has ended, while its attempts fail at once.

#include <chrono>
#include <string>

#include "lib/core/error.hpp"

namespace httpclient {

inline constexpr int maxRetrials = 5;
inline constexpr std::chrono::milliseconds retrialBaseWaitTime{50};

// "50ms", "1.5s": a duration the way the retry line writes it.
std::string formatDuration(std::chrono::milliseconds d);

// The wait after failed attempt `attempt` (counted from 0), after writing
// its line to the plain process log.
std::chrono::milliseconds logFailedAttempt(int attempt, const core::Error& failure);

// The error once every attempt has failed.
core::Error gaveUpError();

}  // namespace httpclient
