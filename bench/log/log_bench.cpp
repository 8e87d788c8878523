// Entries per second of the service logger, with the entry's level enabled
// and below the configured level, in both output forms, written to
// /dev/null so that only the logger's own work is measured.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lib/log/logger.hpp"

// Counts heap allocations, to show that a disabled entry makes none.
namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

slog::Logger makeLogger(bool json) {
  static const int devNull = ::open("/dev/null", O_WRONLY);
  slog::Settings settings{.serviceName = "assets-proxy",
                          .level = "ERROR",
                          .json = json,
                          .tags = {{"serviceVersion", "v1.2.1"},
                                   {"serviceBuildDate", "2023-11-07 11:39:30 -0500"}}};
  return slog::New(settings, slog::Output{.fd = devNull, .color = true})
      .With()
      .Str("lib", "proxycache")
      .Str("cacheDir", "/home/player/.quillmere/cache")
      .Logger();
}

// A typical failure line of the cache: a copy carrying the hash, the cause,
// a number and a message.
void logEntry(const slog::Logger& logger, slog::Level level, const core::Error& err, int64_t n) {
  logger.WithLevel(level)
      .Err(err)
      .Str("hash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")
      .Int("attempt", n)
      .Msg("unable to write to cache file");
}

void BM_Entry(benchmark::State& state) {
  const bool json = state.range(0) != 0;
  const bool enabled = state.range(1) != 0;
  slog::Logger logger = makeLogger(json);
  const core::Error err("write: no space left on device");
  const slog::Level level = enabled ? slog::Level::Error : slog::Level::Info;
  int64_t n = 0;
  const long allocationsBefore = allocations.load();
  for (auto _ : state) logEntry(logger, level, err, ++n);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/entry"] = benchmark::Counter(
      static_cast<double>(allocations.load() - allocationsBefore) / static_cast<double>(state.iterations()));
  state.SetLabel(std::string(json ? "json" : "console") + (enabled ? " enabled" : " disabled"));
}
BENCHMARK(BM_Entry)->ArgsProduct({{0, 1}, {1, 0}})->ArgNames({"json", "enabled"});
BENCHMARK(BM_Entry)->ArgsProduct({{0, 1}, {1}})->ArgNames({"json", "enabled"})->Threads(2);

}  // namespace
