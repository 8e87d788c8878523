/*
 * Checks that concurrent calls under one key run the work once and hand its value, error or
 * exception to every caller, and that a finished call frees the key. The fixture spawns ten
 * coroutines on an io_context run by the test's own thread, while the work blocks a pool thread.
 * The release is posted only when the last caller has entered, so all of them join while the first
 * call is still running.
 */
#include "lib/proxycache/singleflight.hpp"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace proxycache {
namespace {

using Value = std::shared_ptr<const std::string>;

// One call that blocks a worker thread until the test releases it.
struct GatedWork {
  // Atomic because pool threads count it up and the test thread reads it.
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// Ten waiters on one single-threaded io_context: they can only all finish
// if waiting holds no thread.
class SingleflightTest : public ::testing::Test {
 protected:
  static constexpr int kCallers = 10;

  std::vector<core::Result<Value>> runCallers(Singleflight<Value>& sf, GatedWork& gate,
                                              std::function<core::Result<Value>()> produce) {
    boost::asio::io_context io;
    // Every slot starts as an error, so a caller that never finished cannot pass for a success.
    std::vector<core::Result<Value>> results(kCallers, core::Fail("not finished"));
    std::vector<std::thread::id> resumedOn(kCallers);
    // Needs no lock: only coroutines on the single-threaded io_context touch it.
    int entered = 0;
    for (int i = 0; i < kCallers; ++i) {
      boost::asio::co_spawn(
          io,
          [&, i]() -> boost::asio::awaitable<void> {
            auto work = [&]() -> boost::asio::awaitable<core::Result<Value>> {
              ++gate.runs;
              gate.released.wait();
              co_return produce();
            };
            // The last caller joins within this handler; the release runs after it.
            if (++entered == kCallers) boost::asio::post(io, [&] { gate.release.set_value(); });
            // `work` lives in this coroutine's frame, which lasts through the wait, as Do
            // requires.
            results[i] = co_await sf.Do(key_, pool_.get_executor(), work);
            resumedOn[i] = std::this_thread::get_id();
          },
          boost::asio::detached);
    }
    io.run();
    // io.run() ran on this thread, so a different id means a caller was resumed on a pool thread.
    for (const auto& id : resumedOn) EXPECT_EQ(id, std::this_thread::get_id());
    return results;
  }

  const std::string key_ = "key";
  boost::asio::thread_pool pool_{2};
};

TEST_F(SingleflightTest, ConcurrentCallersShareOneCallAndItsValue) {
  Singleflight<Value> sf;
  GatedWork gate;
  auto results = runCallers(sf, gate, [] { return std::make_shared<const std::string>("asset"); });
  EXPECT_EQ(gate.runs, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, *results.front());  // the very same content, not a copy
  }
  EXPECT_FALSE(sf.InProgress(key_));  // nothing stays behind
}

TEST_F(SingleflightTest, AFailureReachesEveryCaller) {
  Singleflight<Value> sf;
  GatedWork gate;
  auto results = runCallers(sf, gate, []() -> core::Result<Value> { return core::Fail("upstream down"); });
  EXPECT_EQ(gate.runs, 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "upstream down");
  }
}

TEST_F(SingleflightTest, AnExceptionBecomesEveryCallersError) {
  Singleflight<Value> sf;
  GatedWork gate;
  // The throw leaves the work coroutine on a pool thread; co_spawn passes it to the completion
  // handler, which turns it into the shared error.
  auto results = runCallers(sf, gate, []() -> core::Result<Value> { throw std::runtime_error("boom"); });
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "boom");
  }
}

TEST_F(SingleflightTest, ACallAfterTheEndStartsAnew) {
  Singleflight<Value> sf;
  std::atomic<int> runs{0};
  boost::asio::io_context io;
  auto work = [&]() -> boost::asio::awaitable<core::Result<Value>> {
    ++runs;
    co_return std::make_shared<const std::string>("v");
  };
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // By the time this first wait returns, finish() has taken the key out of the map, so the
        // next call finds nothing to join.
        co_await sf.Do(key_, pool_.get_executor(), work);
        co_await sf.Do(key_, pool_.get_executor(), work);
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace proxycache
