// Time from exec of the real binary (plain mode, port 0) to its start-up
// line, over an empty journal and over a long one; the journal's replay is
// the part that grows with the file. Uses $ASSETS_PROXY_BIN when set, so that
// another build (build/release) can be measured the same way.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/journal/replay_file.hpp"
#include "bench/journal/statistics.hpp"
#include "e2e_support/proxy_process.hpp"
#include "e2e_support/sandbox_env.hpp"

namespace {

namespace fs = std::filesystem;

// The peak resident size so far of a running process, from /proc.
double peakRssMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// CPU time a running process has used so far, in milliseconds, from /proc:
// on a busy machine a steadier figure than the wall-clock time.
double cpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The argument is the journal's number of lines, 30% of them dirty.
void BM_StartupLine(benchmark::State& state) {
  auto work = e2e::MakeTempDir("startup-bench");
  if (!work) {
    state.SkipWithError(work.error().Message().c_str());
    return;
  }
  const fs::path journal = *work / "proxycache" / "journal";
  fs::create_directories(journal.parent_path());
  journal_bench::writeReplayFile(journal.string(), static_cast<int>(state.range(0)), 30);
  const auto journalSize = fs::file_size(journal);

  double peakRss = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto proxy = e2e::ProxyProcess::Start({.args = {"-s=false", "-l", "127.0.0.1:0"}, .workdir = *work});
    auto lineSeen = std::chrono::steady_clock::now();
    if (!proxy) {
      state.SkipWithError(proxy.error().Message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(lineSeen - started).count());
    peakRss = std::max(peakRss, peakRssMiB((*proxy)->Pid()));
    cpu += cpuMs((*proxy)->Pid());
    (*proxy)->Stop();
    // The readiness probe may have logged a record; every run starts from the same file.
    fs::resize_file(journal, journalSize);
  }
  state.counters["peak_rss_MiB"] = peakRss;
  state.counters["proxy_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  fs::remove_all(*work);
}
BENCHMARK(BM_StartupLine)
    ->ArgName("lines")
    ->Arg(0)
    ->Arg(journal_bench::kReplayLines)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ComputeStatistics("min", journal_bench::minimum);

}  // namespace
