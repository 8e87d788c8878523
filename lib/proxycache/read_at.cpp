/*
 * Fills a buffer from a given file position with repeated positional reads, so the descriptor's
 * own offset stays put, and reports how far it got.
 */
#include "lib/proxycache/read_at.hpp"

#include <unistd.h>

#include <cerrno>

namespace proxycache {

ReadAtResult readAt(int fd, char* data, std::size_t size, off_t offset) {
  ReadAtResult result;
  while (result.filled < size) {
    const ssize_t n = ::pread(fd, data + result.filled, size - result.filled,
                              offset + static_cast<off_t>(result.filled));
    if (n > 0) {
      result.filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A zero return is the end of the file: a short count without an error.
      if (n < 0) result.error = errno;
      break;
    }
  }
  return result;
}

}  // namespace proxycache
