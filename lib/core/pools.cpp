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

}  // namespace core
