// Parses any bytes as a cache file. A file on disk may be damaged in any way;
// the reader must answer with a value or an error, and a payload it hands
// out must lie in the storage that keeps it alive.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/proxycache/cache_file_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  auto parsed = proxycache::parseCacheFile(file);
  if (!parsed) return 0;
  const std::string& storage = *parsed->storage;
  const std::string_view payload = parsed->payload;
  if (payload.size() > size) std::abort();
  if (!payload.empty() &&
      (payload.data() < storage.data() || payload.data() + payload.size() > storage.data() + storage.size())) {
    std::abort();
  }
  return 0;
}
