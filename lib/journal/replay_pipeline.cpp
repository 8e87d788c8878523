/*
 * Keeps waiting records in a ring: pushed_ and applied_ only grow, and their difference is the
 * number waiting. A full ring applies its oldest record before that place is overwritten.
 */
#include "lib/journal/replay_pipeline.hpp"

namespace journal {

void ReplayPipeline::Push(const Record& record) {
  if (pushed_ - applied_ == kDepth) applyOldest();
  Waiting& waiting = at(pushed_);
  waiting.record = record;
  waiting.key = ReplayTable::Key(record.key);
  table_.PrefetchCell(waiting.key);
  // Pushing record 8 with none applied fetches the slot of record 0, whose cell was requested
  // eight pushes earlier.
  if (pushed_ - applied_ >= kSlotLead) table_.PrefetchSlot(at(pushed_ - kSlotLead).key);
  ++pushed_;
}

void ReplayPipeline::Drain() {
  while (applied_ != pushed_) applyOldest();
}

void ReplayPipeline::applyOldest() {
  const Waiting& waiting = at(applied_++);
  if (waiting.record.kind == Record::Kind::Dirty) {
    table_.MarkDirty(waiting.key);
  } else {
    table_.MarkClean(waiting.key, waiting.record.entry);
  }
}

}  // namespace journal
