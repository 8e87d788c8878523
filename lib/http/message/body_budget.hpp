#pragma once
// The bytes of request bodies that the server holds in memory, counted
// against one cap for all connections and both protocols, so that many
// clients sending bodies at once cannot exhaust memory between them.
//
//   BodyBudget budget(64 << 20);          // one per server
//   BodyBudget::Share share(budget);      // one per request body
//   if (!share.Grow(n)) { /* answer 503 */ }
//   // the share goes back when it is destroyed or Released

#include <atomic>
#include <cstdint>

namespace http {

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t cap) : cap_(cap) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::uint64_t InUse() const { return used_.load(); }

  // What one request body holds of the budget.
  class Share {
   public:
    explicit Share(BodyBudget& budget) : budget_(&budget) {}
    ~Share() { Release(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `n` more bytes; false, taking nothing, when that would pass the cap.
    bool Grow(std::uint64_t n);
    // Gives back everything held; returns how much that was.
    std::uint64_t Release();
    std::uint64_t Held() const { return held_; }

   private:
    BodyBudget* budget_;
    std::uint64_t held_ = 0;
  };

 private:
  const std::uint64_t cap_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace http
