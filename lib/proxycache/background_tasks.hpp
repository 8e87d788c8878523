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

class backgroundTasks {
 public:
  explicit backgroundTasks(boost::asio::thread_pool& pool);
  ~backgroundTasks();  // Stop()
  backgroundTasks(const backgroundTasks&) = delete;
  backgroundTasks& operator=(const backgroundTasks&) = delete;

  // Runs `task` on the pool unless Stop comes first.
  void Post(std::function<void()> task);
  // Waits for the running tasks; no task starts after it. Never call it
  // from a task.
  void Stop();

 private:
  // Outlives the owner for the tasks still queued on the pool.
  struct state {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
    bool stopped = false;
  };
  boost::asio::thread_pool& pool_;
  const std::shared_ptr<state> state_ = std::make_shared<state>();
};

}  // namespace proxycache
