#pragma once
// Reading and writing the typed field records that entries, logger copies
// and objects keep until they are rendered.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/fields.hpp"

namespace slog::detail {

struct Record {
  Kind kind;
  std::string_view name;
  std::string_view value;
};

// Writes the kind, the name and room for the value's length; the caller
// appends the value and then calls EndRecord with the returned offset.
size_t BeginRecord(std::string& records, std::string_view name, Kind kind);
void EndRecord(std::string& records, size_t lengthAt);

inline std::uint32_t ReadLength(const char* at) {
  std::uint32_t n;
  std::memcpy(&n, at, sizeof n);
  return n;
}

template <class F>
void ForEachRecord(std::string_view records, F&& fn) {
  const char* p = records.data();
  const char* end = p + records.size();
  while (p < end) {
    Record record;
    record.kind = static_cast<Kind>(*p++);
    std::uint32_t nameLength = ReadLength(p);
    p += sizeof nameLength;
    record.name = {p, nameLength};
    p += nameLength;
    std::uint32_t valueLength = ReadLength(p);
    p += sizeof valueLength;
    record.value = {p, valueLength};
    p += valueLength;
    fn(record);
  }
}

// The records sorted by name; of equal names only the last one is kept.
// `out` is replaced; its storage is reused.
void SortMembers(std::string_view records, std::vector<Record>& out);
inline std::vector<Record> SortedMembers(std::string_view records) {
  std::vector<Record> out;
  SortMembers(records, out);
  return out;
}

// The record's value as JSON.
void AppendJSONValue(std::string& out, const Record& record);

}  // namespace slog::detail
