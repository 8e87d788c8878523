#pragma once
// The background queue between the reporting threads and the network: a
// report is handed over in no time, and one worker thread delivers the
// reports in order. A monitoring server that is down or slow therefore never
// slows the service; when reports pile up past the queue's bound the newest
// ones are dropped, and the first drop is logged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/core/error.hpp"

namespace monitoring {

using LogFn = std::function<void(std::string_view line)>;

class Dispatcher {
 public:
  // Delivers one report; returns early with an error once `abort` is set.
  using SendFn = std::function<core::Status(const std::string& report, const std::atomic<bool>& abort)>;

  Dispatcher(std::size_t capacity, SendFn send, LogFn log);
  // Abandons waiting reports and aborts the one in flight.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the report, or drops it when `capacity` reports already wait.
  void Enqueue(std::string report);

  // Waits until every queued report has been handled (delivered or failed),
  // at most `limit`. True when nothing is left.
  bool Flush(std::chrono::milliseconds limit);

 private:
  void work();

  const std::size_t capacity_;
  const SendFn send_;
  const LogFn log_;
  std::mutex mu_;
  std::condition_variable wake_;  // the worker: a report or the stop arrived
  std::condition_variable idle_;  // flushers: the last report was handled
  std::deque<std::string> queue_;
  bool busy_ = false;  // a report is in flight
  bool stopping_ = false;
  bool dropLogged_ = false;
  std::atomic<bool> abort_{false};
  std::thread worker_;
};

}  // namespace monitoring
