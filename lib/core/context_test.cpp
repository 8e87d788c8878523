/*
 * Checks how contexts end: by cancellation, by their own deadline and through a parent. Generous 5
 * s waits keep slow machines from failing the tests, since a context that ends returns much
 * sooner.
 */
#include "lib/core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenButNotParent) {
  auto root = Context::Background();
  auto parent = Context::WithCancel(root);
  auto child = Context::WithCancel(parent);
  std::atomic<int> calls = 0;
  child->OnDone([&] { ++calls; });
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Err()->Is(Context::ErrCanceled()));
  // Cancel() runs the child's callbacks on this thread before it returns, so the count is already
  // final.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(root->Done());
}

TEST(ContextTest, DeadlineFiresCallbacksAndWaiters) {
  auto ctx = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired = false;
  ctx->OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(ctx->Err()->Is(Context::ErrDeadlineExceeded()));
  // The waiter can see the context ended before the thread that ended it has run the callbacks, so
  // this allows them up to about 500 ms more.
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

TEST(ContextTest, WaitForReturnsFalseWhileAlive) {
  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->WaitFor(10ms));
  EXPECT_FALSE(ctx->Err().has_value());
}

TEST(ContextTest, OnDoneAfterEndRunsAtOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  bool ran = false;
  ctx->OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto parent = Context::WithTimeout(Context::Background(), 20ms);
  // The child keeps the parent's 20 ms, as 1 h is later.
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(child->Err()->Is(Context::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace core
