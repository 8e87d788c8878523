/*
 * Wraps each task in a check of the shared state, which counts running tasks and lets Stop wait
 * until the count is zero.
 */
#include "lib/proxycache/background_tasks.hpp"

#include <boost/asio/post.hpp>

namespace proxycache {

BackgroundTasks::BackgroundTasks(boost::asio::thread_pool& pool) : pool_(pool) {}

BackgroundTasks::~BackgroundTasks() { Stop(); }

void BackgroundTasks::Post(std::function<void()> task) {
  boost::asio::post(pool_, [shared = state_, task = std::move(task)] {
    {
      // Check and count share one lock, so Stop either sees this task counted or the task sees
      // `stopped`.
      std::lock_guard lock(shared->mu);
      if (shared->stopped) return;
      ++shared->running;
    }
    // Counted out even when the task throws, or Stop would wait for ever.
    struct CountedOut {
      State& s;
      ~CountedOut() {
        std::lock_guard lock(s.mu);
        if (--s.running == 0) s.idle.notify_all();
      }
    } done{*shared};
    task();
  });
}

void BackgroundTasks::Stop() {
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace proxycache
