#pragma once

#include <string>
#include <string_view>

namespace proxyhandler {

// `text` in double quotes with backslash escapes, so that a log line shows
// control bytes and broken UTF-8 visibly instead of passing them through.
std::string Quote(std::string_view text);

}  // namespace proxyhandler
