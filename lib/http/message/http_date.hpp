#pragma once
// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), as the Date field of every
// response carries them.

#include <chrono>
#include <string>

namespace http {

std::string FormatHTTPDate(std::chrono::system_clock::time_point when);

// The current time as an HTTP date; cheap enough to call per response.
std::string HTTPDateNow();

}  // namespace http
