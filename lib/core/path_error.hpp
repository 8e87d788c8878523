#pragma once
// The error of a failed file call, naming the call and the path.

#include <string_view>

#include "lib/core/error.hpp"

namespace core {

// "<op> <path>: <strerror text>" ("open /x: No such file or directory").
// Pass errno as it was right after the call: building the text may change it.
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace core
