// Requests per second of Get against a loopback origin, connections reused.

#include <benchmark/benchmark.h>

#include "lib/httpclient/client.hpp"
#include "lib/httpclient/test_origin.hpp"

namespace {

using httpclient::testing::OriginReply;
using httpclient::testing::OriginRequest;
using httpclient::testing::TestOrigin;

void BM_Get(benchmark::State& state) {
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  // The reply is put together once, before timing starts, so the loop does not pay for building
  // it.
  std::string reply = TestOrigin::Reply(200, "OK", body, "Content-Type: application/octet-stream\r\n");
  TestOrigin origin([&](const OriginRequest&) { return OriginReply{reply}; });
  auto ctx = core::Context::Background();
  auto url = httpclient::Url::Parse(origin.Url("/asset.bin")).value();
  for (auto _ : state) {
    auto r = httpclient::Get(ctx, url);
    // A body of the wrong length counts as a failure too, otherwise a cut-off transfer would look
    // like a fast one.
    if (!r || r->body.size() != body.size()) {
      state.SkipWithError("Get failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  // With connections reused this stays far below the iteration count; a figure close to it means
  // that requests connect anew.
  state.counters["connections"] = origin.ConnectionsAccepted();
}
// Bodies of 1 KiB and 1 MiB. Rates use wall time, because CPU time would leave out the waiting on
// the socket.
BENCHMARK(BM_Get)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
