// One replay of a long journal and nothing else, for a profiler or an
// instruction counter to look at without the benchmark's repetitions:
//
//   journal_replay_once FILE
//   valgrind --tool=callgrind --toggle-collect='journal::NewJournal*' journal_replay_once FILE
//
// FILE is written first (the benchmark's 1,000,000 lines, 30% dirty) when it
// does not exist. Prints the replay's CPU time, the state it built and the
// process's peak resident size.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "bench/journal/replay_file.hpp"
#include "lib/journal/journal.hpp"

namespace {

double cpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: {} JOURNAL\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  if (!std::filesystem::exists(path)) journal_bench::writeReplayFile(path, journal_bench::kReplayLines, 30);

  // Read-only, so that repeated runs replay the same bytes: a torn tail is
  // reported, not cut, and nothing is appended.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fmt::print(stderr, "{}: cannot open\n", path);
    return 1;
  }
  const double before = cpuMs();
  auto opened = journal::NewJournal(fd, path, {journal::WithLRUSize(journal_bench::kKeys)});
  const double after = cpuMs();
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().Message());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  fmt::print("replay {:.1f} ms CPU; {} clean, {} bytes; peak RSS {:.1f} MiB\n", after - before,
             opened->lru->Len(), opened->journal->Size(), static_cast<double>(usage.ru_maxrss) / 1024);
  return 0;
}
