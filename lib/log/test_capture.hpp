#pragma once
// Test helpers: an in-memory file that a logger writes to, and a fixed
// clock, so that whole lines can be compared.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "lib/log/logger.hpp"

namespace slog::testing {

class CapturedOutput {
 public:
  CapturedOutput() : fd_(::memfd_create("log", 0)) {}
  ~CapturedOutput() { ::close(fd_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  int Fd() const { return fd_; }

  std::string Text() const {
    std::string text;
    char buf[65536];
    off_t at = 0;
    while (true) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  int fd_;
};

// 2023-11-07 16:39:30.12 UTC, which is 11:39:30.12 in the zone "EST5".
inline std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2023} / 11 / 7} + hours{16} + minutes{39} + seconds{30} + milliseconds{120};
}
inline constexpr const char* kFixedStamp = "2023-11-07T11:39:30.12-05:00";

// Makes the process's local time the given POSIX zone.
inline void UseTimeZone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

inline Logger NewCaptured(const CapturedOutput& out, Settings settings, bool color = false) {
  if (settings.serviceName.empty()) settings.serviceName = "assets-proxy";
  return New(settings, Output{.fd = out.Fd(), .clock = FixedTime, .color = color});
}

}  // namespace slog::testing
