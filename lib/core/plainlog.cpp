#include "lib/core/plainlog.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace core::plainlog {
namespace {
std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void Print(std::string_view text) {
  std::string line = Stamp();
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(writeMutex());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Nobody left to read it (EPIPE; the process ignores SIGPIPE) or any
    // other failure: the line is lost, the service goes on.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Fatal(std::string_view text) {
  Print(text);
  std::_Exit(1);
}

}  // namespace core::plainlog
