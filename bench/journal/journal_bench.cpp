// Replay of a long journal, the cost of logging a change, listing the clean
// keys and compacting, at the sizes the cache runs with (25000 clean entries).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/journal/replay_file.hpp"
#include "bench/journal/statistics.hpp"
#include "lib/journal/journal.hpp"

namespace {

using journal_bench::cacheKeys;
using journal_bench::kKeys;
using journal_bench::kReplayLines;

// Owns a fresh temporary directory and deletes it with its contents. Declare it before the journal
// opened inside it: locals are destroyed in reverse order, so the journal goes first.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "journal-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string JournalPath() const { return (dir_ / "journal").string(); }

 private:
  std::filesystem::path dir_;
};

// Opens the journal, creating the file if needed, and replays what it holds. The LRU size equals
// the number of cache keys, so their count alone pushes none out. A failure aborts, as there would
// be nothing to measure.
journal::OpenedJournal open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0750);
  auto opened = journal::NewJournal(fd, path, {journal::WithLRUSize(kKeys), journal::WithCleanEntriesMaxSize(2147483647)});
  if (!opened) std::abort();
  return std::move(*opened);
}

// Linux gives ru_maxrss in KiB. It is a high-water mark for the whole process and does not fall
// when memory is freed.
long maxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs first, so the process's peak resident size is the replay's. The
// argument is the share of dirty records in percent.
void BM_Replay(benchmark::State& state) {
  Scratch scratch;
  journal_bench::writeReplayFile(scratch.JournalPath(), kReplayLines,
                                 static_cast<int>(state.range(0)));
  // Read after the file is written, so the growth below leaves out the cost of making it.
  const long rssBefore = maxRssKiB();
  for (auto _ : state) {
    auto j = open(scratch.JournalPath());
    benchmark::DoNotOptimize(j.journal->Size());
  }
  state.SetItemsProcessed(state.iterations() * kReplayLines);
  state.counters["peak_rss_MiB"] = static_cast<double>(maxRssKiB()) / 1024;
  // Since the peak only rises, a later repetition that needs no more memory than an earlier one
  // reports a growth of 0.
  state.counters["rss_growth_MiB"] = static_cast<double>(maxRssKiB() - rssBefore) / 1024;
}
// Five replays in each of three repetitions make 15 for each dirty share.
BENCHMARK(BM_Replay)
    ->ArgName("dirty_percent")
    ->Arg(20)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ComputeStatistics("min", journal_bench::minimum);

void BM_LogClean(benchmark::State& state) {
  Scratch scratch;
  auto j = open(scratch.JournalPath());
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps, so call 25001 logs the first key again; from there on the keys are ones
    // logged before. The increment has happened by the next line, so the first record carries 1,
    // not 0.
    const std::string& key = cacheKeys()[i++ % kKeys];
    if (!j.journal->LogClean(key, {static_cast<int64_t>(i), static_cast<uint32_t>(i)})) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogClean);

void BM_LogDirty(benchmark::State& state) {
  Scratch scratch;
  auto j = open(scratch.JournalPath());
  size_t i = 0;
  for (auto _ : state) {
    if (!j.journal->LogDirty(cacheKeys()[i++ % kKeys])) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDirty);

// Logs each cache key as clean once, before the caller's timing starts; i = 3, for example, logs
// the values 3000 and 3.
journal::OpenedJournal fullJournal(const Scratch& scratch) {
  auto j = open(scratch.JournalPath());
  for (int i = 0; i < kKeys; ++i) {
    if (!j.journal->LogClean(cacheKeys()[i], {i * 1000, static_cast<uint32_t>(i)})) std::abort();
  }
  return j;
}

void BM_ListKeys(benchmark::State& state) {
  Scratch scratch;
  auto j = fullJournal(scratch);
  for (auto _ : state) benchmark::DoNotOptimize(j.lru->Keys());
  // One iteration lists the whole set, so the rate is in keys, not in calls.
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_ListKeys)->Unit(benchmark::kMicrosecond);

// Includes the flushes to stable storage of the file and the directory.
void BM_Regenerate(benchmark::State& state) {
  Scratch scratch;
  auto j = fullJournal(scratch);
  // Nothing is logged between iterations, so each Regenerate works on the same set of entries.
  for (auto _ : state) {
    if (!j.journal->Regenerate()) std::abort();
  }
}
BENCHMARK(BM_Regenerate)->Unit(benchmark::kMillisecond);

}  // namespace
