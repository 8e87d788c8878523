#pragma once
// Duplicate-call suppression keyed by text, for coroutines: while a call
// under a key runs, later callers of the same key wait for its result
// without holding a thread, and each resumes on its own executor.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/core/fault_text.hpp"

namespace proxycache {

template <class V>
class Singleflight {
 public:
  using Result = core::Result<V>;

  // Joins the call in progress under `key`, or starts `work()` on `executor`
  // and waits for it; `work` must outlive the wait. The call runs detached from its first caller, so it
  // ends and hands out its result even when that caller goes away. An
  // exception escaping `work` becomes every waiter's error.
  template <class Executor, class Work>
  boost::asio::awaitable<Result> Do(const std::string& key, Executor executor, Work& work) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
        [this, &key, &executor, &work](auto handler) {
          // Each Waiter resumes on its own executor, never on the worker's thread.
          auto resumeOn = boost::asio::get_associated_executor(handler);
          Waiter resume = [handler = std::move(handler), resumeOn](Result result) mutable {
            boost::asio::post(resumeOn, boost::asio::append(std::move(handler), std::move(result)));
          };
          if (!join(key, std::move(resume))) return;
          boost::asio::co_spawn(executor, work(), [this, key](std::exception_ptr failure, Result result) {
            if (failure) result = core::Fail(core::DescribeFault(failure));
            finish(key, std::move(result));
          });
        },
        boost::asio::use_awaitable);
  }

  // Whether a call under `key` is running now.
  bool InProgress(const std::string& key) const {
    std::lock_guard lock(mu_);
    return calls_.contains(key);
  }

 private:
  using Waiter = std::move_only_function<void(Result)>;

  // Adds the waiter; true when it is the first, which must start the call.
  bool join(const std::string& key, Waiter w) {
    std::lock_guard lock(mu_);
    auto [it, first] = calls_.try_emplace(key);
    it->second.push_back(std::move(w));
    return first;
  }

  void finish(const std::string& key, Result result) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      auto node = calls_.extract(key);
      waiters = std::move(node.mapped());
    }
    for (auto& resume : waiters) resume(result);
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Waiter>> calls_;
};

}  // namespace proxycache
