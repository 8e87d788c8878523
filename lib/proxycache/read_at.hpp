#pragma once

#include <sys/types.h>

#include <cstddef>

namespace proxycache {

struct ReadAtResult {
  std::size_t filled = 0;  // less than asked for only at the end of the file or on an error
  int error = 0;           // errno of a failed read, else 0
};

// Reads `size` bytes of `fd` at `offset` into `data`, as many calls as it
// takes (interrupted ones are repeated). Blocks on the disk.
ReadAtResult readAt(int fd, char* data, std::size_t size, off_t offset);

}  // namespace proxycache
