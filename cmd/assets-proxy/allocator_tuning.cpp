#include "cmd/assets-proxy/allocator_tuning.hpp"

#include <malloc.h>

namespace cmd {

void KeepLargeBuffersForReuse() {
  // Setting either value also turns off glibc's own adjustment of both.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace cmd
