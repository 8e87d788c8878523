// The in-process work of a cache hit for assets of 1 KiB, 64 KiB and 1 MiB:
// parsing the file already in memory, and the CRC-32 over all of it.

#include <benchmark/benchmark.h>

#include "lib/proxycache/cache_file_reader.hpp"
#include "lib/proxycache/cache_file_writer.hpp"
#include "lib/proxycache/crc32.hpp"

namespace {

std::shared_ptr<const std::string> cacheFile(std::size_t bodySize) {
  httpclient::Response response;
  response.statusCode = 200;
  response.reason = "OK";
  response.header = {{"Content-Type", {"image/png"}}, {"Etag", {"\"abc\""}}, {"Last-Modified", {"x"}}};
  response.body.assign(bodySize, 'a');
  response.contentLength = static_cast<std::int64_t>(bodySize);
  return std::make_shared<const std::string>(proxycache::layoutCacheFile(response)->Bytes());
}

void BM_ParseAndVerify(benchmark::State& state) {
  const auto file = cacheFile(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = proxycache::parseCacheFile(file);
    benchmark::DoNotOptimize(parsed);
    benchmark::DoNotOptimize(proxycache::crc32(*file));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->size()));
}
BENCHMARK(BM_ParseAndVerify)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
