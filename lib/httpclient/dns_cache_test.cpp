/*
 * Checks the cache's sharing, ageing and context handling against a resolver whose delay, failure
 * and answer each test sets. The tests run on real time: lifetimes are shortened through the
 * options and sleeps step just past them, so the margins between these numbers matter. Only the
 * first test asks the system resolver.
 */
#include "lib/httpclient/dns_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace httpclient {
namespace {

using namespace std::chrono_literals;

// A resolver whose answers the test scripts; counts its calls.
struct ScriptedResolver {
  // Atomic because resolver threads use these while the test thread reads or changes them; delay
  // and answer are plain, so change them only while no resolution is running.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds delay{0};
  Addresses answer{"192.0.2.1", "2001:db8::1"};

  // The returned function points at this object, which must therefore outlive the calls made
  // through it.
  DnsCache::Resolver Fn() {
    return [this](const std::string& host) -> core::Result<Addresses> {
      ++calls;
      std::this_thread::sleep_for(delay);
      if (fail) return core::Fail("lookup " + host + ": no such host");
      return answer;
    };
  }
};

// Polls for up to about 5 s, 500 rounds of 10 ms, for effects of a background thread that the test
// cannot join.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(DnsCache, SystemResolverAnswersLocalhost) {
  auto answer = DnsCache::SystemResolve("localhost");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_FALSE(answer->empty());
}

TEST(DnsCache, ConcurrentLookupsShareOneResolutionAndLaterOnesUseTheAnswer) {
  ScriptedResolver resolver;
  // Long enough for all eight callers, released together by the latch, to arrive while the first
  // resolution is still running.
  resolver.delay = 200ms;
  DnsCache cache(resolver.Fn());
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  std::vector<core::Result<Addresses>> results(kCallers, core::Fail("unset"));
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = cache.Lookup(core::Context::Background(), "assets.example");
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, resolver.answer);
  }
  EXPECT_EQ(resolver.calls, 1);
  EXPECT_TRUE(cache.Lookup(core::Context::Background(), "assets.example"));
  EXPECT_EQ(resolver.calls, 1);
}

TEST(DnsCache, FailedResolutionIsKeptBrieflyThenResolvedAgain) {
  ScriptedResolver resolver;
  resolver.fail = true;
  // The second lookup falls well within 1500 ms and gets the stored failure; the sleep of 1600 ms
  // then passes that lifetime. The hour-long refresh interval keeps refreshes out of the count.
  DnsCache cache(resolver.Fn(), {.failureLifetime = 1500ms, .refreshInterval = 1h});
  auto ctx = core::Context::Background();
  EXPECT_FALSE(cache.Lookup(ctx, "down.example"));
  EXPECT_FALSE(cache.Lookup(ctx, "down.example"));
  EXPECT_EQ(resolver.calls, 1) << "a stored failure answers at once";

  resolver.fail = false;  // the network came back
  std::this_thread::sleep_for(1600ms);
  auto answer = cache.Lookup(ctx, "down.example");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(resolver.calls, 2);
}

TEST(DnsCache, OldGoodAnswerIsRefreshedAndSurvivesAFailedRefresh) {
  ScriptedResolver resolver;
  DnsCache cache(resolver.Fn(), {.failureLifetime = 1h, .refreshInterval = 200ms});
  auto ctx = core::Context::Background();
  ASSERT_TRUE(cache.Lookup(ctx, "cdn.example"));

  resolver.fail = true;
  // At 250 ms the answer is older than the 200 ms interval, so this lookup triggers the refresh
  // that is set to fail.
  std::this_thread::sleep_for(250ms);
  auto stale = cache.Lookup(ctx, "cdn.example");  // starts a refresh, answers at once
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, resolver.answer);
  ASSERT_TRUE(eventually([&] { return resolver.calls == 2; }));
  // The call is counted on entry to the resolver, before its failure reaches the cache, so the
  // thread gets a moment to store it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(cache.Lookup(ctx, "cdn.example")) << "a failed refresh keeps the good answer";

  resolver.fail = false;
  resolver.answer = {"198.51.100.7"};
  // The failed refresh stamped the entry anew, so another full interval has to pass before a
  // lookup refreshes it again.
  std::this_thread::sleep_for(250ms);
  cache.Lookup(ctx, "cdn.example");
  ASSERT_TRUE(eventually([&] {
    auto now = cache.Lookup(ctx, "cdn.example");
    return now && *now == Addresses{"198.51.100.7"};
  }));
}

TEST(DnsCache, CallerWhoseDeadlinePassesGetsTheContextErrorAndTheNextStartsAfresh) {
  ScriptedResolver resolver;
  // Ten times the caller's 50 ms time-out, so the context ends well before the resolver answers.
  resolver.delay = 500ms;
  DnsCache cache(resolver.Fn());
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 50ms);
  auto r = cache.Lookup(ctx, "slow.example");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::Context::ErrDeadlineExceeded()));

  auto ended = core::Context::WithCancel(core::Context::Background());
  ended->Cancel();
  // The context has ended before the lookup begins, yet the lookup still starts a resolution; its
  // 500 ms delay leaves no result to return in place of the error.
  EXPECT_TRUE(cache.Lookup(ended, "other.example").error().Is(core::Context::ErrCanceled()));

  EXPECT_TRUE(cache.Lookup(core::Context::Background(), "slow.example"));
  EXPECT_GE(resolver.calls, 2);
}

}  // namespace
}  // namespace httpclient
