/*
 * Keeps a tree of contexts where ending a parent ends its children. A child owns its parent, while
 * the parent's callback holds the child weakly, so no ownership cycle forms. Cancellation, a
 * parent's end and a passed deadline all meet in end(), which keeps the first reason, wakes
 * waiters and runs callbacks. Deadlines get there through one timer thread or through a caller
 * whose own clock check comes first.
 */
#include "lib/core/context.hpp"

#include <queue>
#include <thread>

namespace core {
namespace {

// One thread ends every context whose deadline passes, so that callbacks and
// waiters see a deadline without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  // The notify makes the loop look at the top again; otherwise an earlier entry would wait behind
  // the later deadline it sleeps towards.
  void Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    queue_.push(Item{when, std::move(ctx)});
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<Context> ctx;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto ctx = queue_.top().ctx.lock();
      queue_.pop();
      // Done() may run callbacks that create a context with a deadline, and Add() takes this same
      // mutex.
      lock.unlock();
      if (ctx) ctx->Done();  // Done() ends a context whose deadline has passed
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
};

}  // namespace

// Never destroyed: the deadline thread may still end a context with one of
// these while the process runs its exit handlers.
const Error& Context::ErrCanceled() {
  static const Error* err = new Error("context canceled");
  return *err;
}

const Error& Context::ErrDeadlineExceeded() {
  static const Error* err = new Error("context deadline exceeded");
  return *err;
}

std::shared_ptr<Context> Context::Background() {
  return std::shared_ptr<Context>(new Context());
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  if (parent) {
    child->parent_ = parent;
    child->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = child;
    // If the parent has already ended, this runs before OnDone returns 0, the id for which the
    // destructor removes nothing. The raw pointer stays valid because the locked child owns its
    // parent.
    child->parentCallback_ = parent->OnDone([weak, parentPtr = parent.get()] {
      if (auto c = weak.lock()) c->end(parentPtr->Err().value_or(ErrCanceled()));
    });
  }
  return child;
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline) {
  auto child = WithCancel(parent);
  // Only a deadline earlier than the inherited one needs a timer entry: asking for 1 h under a
  // parent with 20 ms left keeps the 20 ms.
  if (!child->deadline_ || deadline < *child->deadline_) {
    child->deadline_ = deadline;
    DeadlineTimer::Instance().Add(deadline, child);
  }
  return child;
}

Context::~Context() {
  if (parent_ && parentCallback_ != 0) parent_->RemoveCallback(parentCallback_);
}

void Context::Cancel() { end(ErrCanceled()); }

// Call without mu_ held, since end() locks it.
void Context::checkDeadline() const {
  if (deadline_ && Clock::now() >= *deadline_) {
    const_cast<Context*>(this)->end(ErrDeadlineExceeded());
  }
}

bool Context::Done() const {
  checkDeadline();
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  checkDeadline();
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  // With 30 ms to the deadline and a 5 s timeout, this waits about 30 ms; Done() then ends the
  // context here if the timer thread has not yet done so.
  if (deadline_ && *deadline_ < until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, *deadline_, [this] { return err_.has_value(); });
    lock.unlock();
    if (Done()) return true;
  }
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [this] { return err_.has_value(); });
}

std::uint64_t Context::OnDone(std::function<void()> fn) {
  checkDeadline();
  std::unique_lock lock(mu_);
  if (err_) {
    lock.unlock();
    fn();
    return 0;
  }
  auto id = nextId_++;
  callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void Context::RemoveCallback(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
}

void Context::end(const Error& reason) {
  // Callbacks are taken out under the lock but run after its release, so they may call into this
  // context again without deadlock.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = reason;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace core
