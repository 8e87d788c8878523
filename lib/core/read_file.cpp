/*
 * Reads through a fixed 64 KiB buffer until read(2) returns 0, so the size need not be known
 * beforehand; FileDescriptor closes the file on each return.
 */
#include "lib/core/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/core/file_descriptor.hpp"
#include "lib/core/path_error.hpp"

namespace core {

Result<std::string> ReadFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return Fail(PathError("open", path, errno));
  std::string content;
  char piece[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.Get(), piece, sizeof piece);
    if (n == 0) return content;
    if (n < 0) {
      // A signal came before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    content.append(piece, static_cast<std::size_t>(n));
  }
}

}  // namespace core
