#include "lib/core/pools.hpp"

#include <sched.h>

#include <algorithm>

namespace core {

std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return 1;
}

boost::asio::thread_pool& DiskPool() {
  // Disk reads are short but do block: a few threads per CPU keep the CPUs busy.
  static auto* pool = new boost::asio::thread_pool(std::max<std::size_t>(4, 2 * UsableCpus()));
  return *pool;
}

boost::asio::thread_pool& FetchPool() {
  // One thread per URL being fetched; waiters for the same URL share it.
  // The upstream client holds at most 50 connections per host, so more
  // threads than that per host would only queue inside libcurl.
  static auto* pool = new boost::asio::thread_pool(64);
  return *pool;
}

}  // namespace core
