/*
 * Each option captures its size by value and only stores it when applied, so a later option of the
 * same kind wins.
 */
#include "lib/journal/options.hpp"

#include "lib/journal/journal.hpp"

namespace journal {

JournalOption WithLRUSize(int64_t size) {
  return [size](Journal& j) -> core::Status {
    j.lruSize_ = size;
    return {};
  };
}

JournalOption WithCleanEntriesMaxSize(int64_t size) {
  return [size](Journal& j) -> core::Status {
    j.cleanEntriesMaxSize_ = size;
    return {};
  };
}

}  // namespace journal
