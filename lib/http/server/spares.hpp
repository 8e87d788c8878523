#pragma once
// What a send holds only while its bytes are on their way (a pipe, a
// buffer), kept for the thread's next send instead of being made again.
// Declared thread_local by its user, so that no lock is needed.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace http {

// Up to `kMax` spare things; one kept beyond that is let go.
template <class T, std::size_t kMax>
class Spares {
 public:
  std::optional<T> Take() {
    if (spare_.empty()) return std::nullopt;
    T taken = std::move(spare_.back());
    spare_.pop_back();
    return taken;
  }

  void Keep(T thing) {
    if (spare_.size() < kMax) spare_.push_back(std::move(thing));
  }

 private:
  std::vector<T> spare_;
};

}  // namespace http
