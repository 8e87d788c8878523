/*
 * Packs named values into one flat byte string of records and turns such strings into JSON
 * objects. The setters share one path: BeginRecord writes the header with an empty length, the
 * value bytes are appended straight to the string, and EndRecord fills the length in. Reading back
 * goes through SortMembers, which orders members by name and drops all but the last of each name.
 * Objects and lists are rendered to JSON while they are being added, so the string holds no nested
 * records.
 */
#include "lib/log/fields.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "lib/core/json_string.hpp"
#include "lib/log/encoding.hpp"
#include "lib/log/records.hpp"

namespace slog {
namespace detail {
namespace {

// The length keeps the machine's own byte order; memcpy is used because a record can start at any
// offset, aligned or not.
void appendLength(std::string& records, std::uint32_t n) {
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  records.append(bytes, sizeof n);
}

template <class Integer>
void addInteger(std::string& records, std::string_view name, Integer value) {
  size_t at = BeginRecord(records, name, Kind::JSON);
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars cannot run out of room and ec needs no test.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  records.append(buf, end);
  EndRecord(records, at);
}

void appendObject(std::string& out, const std::vector<Record>& members) {
  out += '{';
  bool first = true;
  for (const Record& member : members) {
    if (!first) out += ',';
    first = false;
    core::AppendJSONString(out, member.name);
    out += ':';
    AppendJSONValue(out, member);
  }
  out += '}';
}

}  // namespace

// Returns an offset, not a pointer, because appending the value may move the string's storage.
// Pass it to EndRecord before starting another record in the same string.
size_t BeginRecord(std::string& records, std::string_view name, Kind kind) {
  records += static_cast<char>(kind);
  appendLength(records, static_cast<std::uint32_t>(name.size()));
  records.append(name);
  size_t lengthAt = records.size();
  appendLength(records, 0);
  return lengthAt;
}

void EndRecord(std::string& records, size_t lengthAt) {
  // What follows the length field is the value: with lengthAt 10 and 19 bytes in all, n is 19 - 10
  // - 4 = 5.
  auto n = static_cast<std::uint32_t>(records.size() - lengthAt - sizeof(std::uint32_t));
  std::memcpy(records.data() + lengthAt, &n, sizeof n);
}

void SortMembers(std::string_view records, std::vector<Record>& out) {
  out.clear();
  ForEachRecord(records, [&](const Record& r) { out.push_back(r); });
  // Insertion sort is stable, in place and quick for the handful of fields
  // an entry has; std::stable_sort would allocate a buffer for every entry.
  constexpr size_t kInsertionSortLimit = 32;
  if (out.size() > kInsertionSortLimit) {
    std::stable_sort(out.begin(), out.end(),
                     [](const Record& a, const Record& b) { return a.name < b.name; });
  }
  // After stable_sort this pass finds each member in place and costs one comparison apiece.
  for (size_t i = 1; i < out.size(); ++i) {
    Record moving = out[i];
    size_t j = i;
    // The strict comparison leaves equal names in the order they were added, which the step below
    // relies on to find the last one.
    for (; j > 0 && moving.name < out[j - 1].name; --j) out[j] = out[j - 1];
    out[j] = moving;
  }
  // Keep the last of each run of equal names.
  size_t kept = 0;
  // For a=1, b=2, a=3 the sorted order is a=1, a=3, b=2; the first is skipped and a=3, b=2 remain.
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].name == out[i].name) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

void AppendJSONValue(std::string& out, const Record& record) {
  if (record.kind == Kind::Text) {
    core::AppendJSONString(out, record.value);
  } else {
    out.append(record.value);
  }
}

void AddRecord(std::string& records, std::string_view name, Kind kind, std::string_view value) {
  size_t at = BeginRecord(records, name, kind);
  records.append(value);
  EndRecord(records, at);
}

void AddInt(std::string& records, std::string_view name, std::int64_t value) {
  addInteger(records, name, value);
}

void AddUint(std::string& records, std::string_view name, std::uint64_t value) {
  addInteger(records, name, value);
}

void AddFloat(std::string& records, std::string_view name, double value) {
  // JSON has no numbers for these; they travel as texts.
  if (std::isnan(value)) return AddRecord(records, name, Kind::Text, "NaN");
  if (std::isinf(value)) return AddRecord(records, name, Kind::Text, value > 0 ? "+Inf" : "-Inf");
  size_t at = BeginRecord(records, name, Kind::JSON);
  AppendJSONFloat(records, value);
  EndRecord(records, at);
}

void AddBool(std::string& records, std::string_view name, bool value) {
  AddRecord(records, name, Kind::JSON, value ? "true" : "false");
}

// Dividing as doubles keeps the fraction: 1500 microseconds become 1.5.
void AddDuration(std::string& records, std::string_view name, std::chrono::nanoseconds value) {
  AddFloat(records, name, std::chrono::duration<double, std::milli>(value).count());
}

void AddStrings(std::string& records, std::string_view name, std::span<const std::string> values) {
  size_t at = BeginRecord(records, name, Kind::JSON);
  records += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) records += ',';
    core::AppendJSONString(records, values[i]);
  }
  records += ']';
  EndRecord(records, at);
}

// The object is rendered now, so later changes to `value` do not reach this record.
void AddDict(std::string& records, std::string_view name, const Dict& value) {
  size_t at = BeginRecord(records, name, Kind::JSON);
  appendObject(records, SortedMembers(value.records_));
  EndRecord(records, at);
}

// Duplicates are dropped among `members` only; a field of the same name already in `records`
// stays.
void AddDictMembers(std::string& records, const Dict& members) {
  for (const Record& member : SortedMembers(members.records_)) {
    AddRecord(records, member.name, member.kind, member.value);
  }
}

// The map iterates in key order, so no sort is needed.
void AddTextMap(std::string& records, const std::map<std::string, std::string>& members) {
  for (const auto& [name, value] : members) AddRecord(records, name, Kind::Text, value);
}

}  // namespace detail

// An object without members gives "{}".
std::string Dict::JSON() const {
  std::string out;
  detail::appendObject(out, detail::SortedMembers(records_));
  return out;
}

}  // namespace slog
