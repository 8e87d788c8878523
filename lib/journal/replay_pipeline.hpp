#pragma once
// Applies parsed records to the replay table a few records behind the parse,
// in the file's order. Most records find their key's cell and slot outside
// the processor's cache; asking for them ahead (the cell when the record
// arrives, the slot a few records later, once the cell is there) lets those
// waits overlap instead of following one another.

#include <array>
#include <cstddef>

#include "lib/journal/record.hpp"
#include "lib/journal/replay_table.hpp"

namespace journal {

class ReplayPipeline {
 public:
  explicit ReplayPipeline(ReplayTable& table) : table_(table) {}

  // Takes a record whose key stays valid until Drain; may apply an earlier one.
  void Push(const Record& record);
  // Applies every record still waiting.
  void Drain();

  ReplayPipeline(const ReplayPipeline&) = delete;
  ReplayPipeline& operator=(const ReplayPipeline&) = delete;

 private:
  // Records in flight, and how far behind the newest one a slot is fetched.
  // Enough to cover a wait on memory with the parsing of the records between.
  static constexpr size_t kDepth = 16;
  static constexpr size_t kSlotLead = 8;

  struct Waiting {
    Record record;
    ReplayTable::Key key;
  };
  Waiting& at(size_t n) { return ring_[n % kDepth]; }
  void applyOldest();

  ReplayTable& table_;
  std::array<Waiting, kDepth> ring_{};
  size_t pushed_ = 0;   // records taken so far
  size_t applied_ = 0;  // of which applied
};

}  // namespace journal
