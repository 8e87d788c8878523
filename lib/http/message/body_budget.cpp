/*
 * Moves bytes between a share and the atomic total, retrying when another thread changed it, so
 * concurrent growth cannot pass the cap.
 */
#include "lib/http/message/body_budget.hpp"

namespace http {

bool BodyBudget::Share::Grow(std::uint64_t n) {
  auto& used = budget_->used_;
  std::uint64_t now = used.load();
  do {
    // Subtracting avoids overflow: with cap 100 and 90 used, 10 fits but 11 is refused, as 90 >
    // 89.
    if (n > budget_->cap_ || now > budget_->cap_ - n) return false;
  } while (!used.compare_exchange_weak(now, now + n));
  held_ += n;
  return true;
}

std::uint64_t BodyBudget::Share::Release() {
  std::uint64_t gone = held_;
  budget_->used_.fetch_sub(gone);
  held_ = 0;
  return gone;
}

}  // namespace http
