/*
 * Passes reports from calling threads to one worker through a bounded queue guarded by mu_.
 * Enqueue adds a report and wakes the worker, work sends it with the lock released, and Flush
 * waits until the queue is empty and busy_ is false.
 */
#include "lib/monitoring/dispatcher.hpp"

#include <fmt/format.h>

namespace monitoring {

// worker_ is the last member declared, so the thread starts only after everything it reads is
// initialised.
Dispatcher::Dispatcher(std::size_t capacity, SendFn send, LogFn log)
    : capacity_(capacity), send_(std::move(send)), log_(std::move(log)), worker_([this] { work(); }) {}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  abort_ = true;
  wake_.notify_all();
  worker_.join();
}

void Dispatcher::Enqueue(std::string report) {
  bool firstDrop = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(report));
      wake_.notify_one();
      return;
    }
    firstDrop = !dropLogged_;
    dropLogged_ = true;
  }
  if (firstDrop) {
    log_(fmt::format("monitoring: report queue is full ({} waiting), dropping new reports", capacity_));
  }
}

bool Dispatcher::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

void Dispatcher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string report = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released, so Flush cannot see an empty queue and return while this
    // report is still being sent.
    busy_ = true;
    lock.unlock();
    core::Status sent = send_(report, abort_);
    if (!sent && !abort_) log_(fmt::format("monitoring: {}", sent.error().Message()));
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace monitoring
