#pragma once
// A cancellable context with an optional deadline, for work that must stop
// when its caller gives up (the readiness probe's 10 s, a client that left).
// Contexts form a tree: ending a parent ends its children.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/core/error.hpp"

namespace core {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static std::shared_ptr<Context> Background();
  // A child that ends when Cancel() is called or the parent ends.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // A child that also ends at `deadline`.
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline);
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  ~Context();

  void Cancel();
  bool Done() const;
  // Why the context ended: ErrCanceled or ErrDeadlineExceeded; empty while it lives.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;

  // Runs `fn` once when the context ends (at once if it already has). The
  // returned id removes the callback with RemoveCallback before it runs.
  std::uint64_t OnDone(std::function<void()> fn);
  void RemoveCallback(std::uint64_t id);

  static const Error& ErrCanceled();
  static const Error& ErrDeadlineExceeded();

 private:
  Context() = default;
  void end(const Error& reason);
  void checkDeadline() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  std::uint64_t nextId_ = 1;
  std::shared_ptr<Context> parent_;
  std::uint64_t parentCallback_ = 0;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace core
