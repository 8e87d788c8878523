#pragma once
// Blocking work that the cache starts on its own (evictions, the start-up
// sweep) and runs on a pool, tied to the cache's life: Stop lets the tasks
// already running finish and drops those not yet started, so a task may use
// its owner freely and the owner need not be kept alive by its tasks.

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace proxycache {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(boost::asio::thread_pool& pool);
  ~BackgroundTasks();  // Stop()
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `task` on the pool unless Stop comes first.
  void Post(std::function<void()> task);
  // Waits for the running tasks; no task starts after it. Never call it
  // from a task.
  void Stop();

 private:
  // Outlives the owner for the tasks still queued on the pool.
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
    bool stopped = false;
  };
  boost::asio::thread_pool& pool_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace proxycache
