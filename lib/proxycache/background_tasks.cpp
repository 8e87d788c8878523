#include "lib/proxycache/background_tasks.hpp"

#include <boost/asio/post.hpp>

namespace proxycache {

backgroundTasks::backgroundTasks(boost::asio::thread_pool& pool) : pool_(pool) {}

backgroundTasks::~backgroundTasks() { Stop(); }

void backgroundTasks::Post(std::function<void()> task) {
  boost::asio::post(pool_, [shared = state_, task = std::move(task)] {
    {
      std::lock_guard lock(shared->mu);
      if (shared->stopped) return;
      ++shared->running;
    }
    // Counted out even when the task throws, or Stop would wait for ever.
    struct countedOut {
      state& s;
      ~countedOut() {
        std::lock_guard lock(s.mu);
        if (--s.running == 0) s.idle.notify_all();
      }
    } done{*shared};
    task();
  });
}

void backgroundTasks::Stop() {
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace proxycache
