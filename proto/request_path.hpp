#pragma once

#include <string>

#include "lib/http/message/message.hpp"

namespace proto {

// The request's path with percent-escapes decoded and without the query:
// what the operation paths are compared with, whatever escaped form the
// router chose to match on.
std::string DecodedPath(const http::Request& r);

}  // namespace proto
