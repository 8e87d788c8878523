#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace proxycache {

// "<op> <path>: <reason>" for a failed file call. errno is taken as the
// call's argument, before building the text can change it.
inline core::Error pathError(std::string_view op, const std::string& path, int errnum = errno) {
  return core::ErrnoError(std::string(op) + " " + path + ": ", errnum);
}

}  // namespace proxycache
