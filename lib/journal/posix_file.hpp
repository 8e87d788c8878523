#pragma once
// Small POSIX file helpers whose errors carry the failing call and path.

#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace journal {

// Writes all of data, resuming after short writes and interruptions.
core::Status writeAll(int fd, std::string_view data, std::string_view path);
core::Status syncFile(int fd, std::string_view path);
// Flushes the directory holding path, so that a rename inside it is durable.
core::Status syncParentDirectory(std::string_view path);

}  // namespace journal
