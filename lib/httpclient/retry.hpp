#pragma once
// The retry policy of the upstream client: five attempts, waiting 50, 100,
// 200, 400 and 800 ms after the failures. The waits are plain sleeps: a
// caller whose context has ended still waits them out, while its attempts
// fail at once.

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "lib/core/error.hpp"
#include "lib/core/plainlog.hpp"

namespace httpclient {

inline constexpr int maxRetrials = 5;
inline constexpr std::chrono::milliseconds retrialBaseWaitTime{50};

// "50ms", "1.5s": a duration the way the retry line writes it.
std::string formatDuration(std::chrono::milliseconds d);

template <class T>
core::Result<T> retryClientRequest(const std::function<core::Result<T>()>& reqFn) {
  for (int i = 0; i < maxRetrials; ++i) {
    core::Result<T> result = reqFn();
    if (result) return result;
    auto wait = retrialBaseWaitTime * (1 << i);
    core::plainlog::Printf("HTTP Request failed. attempt: {}; failure: {}; waiting {}...", i + 1,
                           result.error().Message(), formatDuration(wait));
    std::this_thread::sleep_for(wait);
  }
  return core::Fail(fmt::format("HTTP request failed. gave up after {} attempts.", maxRetrials));
}

}  // namespace httpclient
