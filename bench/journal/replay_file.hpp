#pragma once
// A long journal as a cache accumulates it between two purges: records for
// the cache's 25000 keys at random, a given share of them dirty.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace journal_bench {

constexpr int kKeys = 25000;
constexpr int kReplayLines = 1000000;

inline const std::vector<std::string>& cacheKeys() {
  static const std::vector<std::string> keys = [] {
    std::mt19937_64 rng(42);
    std::vector<std::string> out;
    out.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) out.push_back(fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng()));
    return out;
  }();
  return keys;
}

// Written in small pieces so that making the file does not raise the peak
// resident size that the replay is measured by.
inline void writeReplayFile(const std::string& path, int lines, int dirtyPercent) {
  std::mt19937 rng(7);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0750);
  if (fd < 0) std::abort();
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const std::string& key = cacheKeys()[rng() % kKeys];
    if (static_cast<int>(rng() % 100) < dirtyPercent) {
      text += fmt::format("DIRTY {}\n", key);
    } else {
      text += fmt::format("CLEAN {} {} {}\n", key, rng() % 4000000, rng());
    }
    if (text.size() > (1 << 16) || i + 1 == lines) {
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
      text.clear();
    }
  }
  ::close(fd);
}

}  // namespace journal_bench
