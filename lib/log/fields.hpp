#pragma once
// The field setters shared by entries, logger copies and objects. Fields are
// kept as typed records until the entry is written, so one entry can be
// rendered as a JSON object or as a console line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"

namespace slog {

class Dict;

namespace detail {
// Record layout: kind byte, name length, name, value length, value.
enum class Kind : char {
  Text = 't',  // raw text: escaped for JSON, quoted for the console when needed
  JSON = 'j',  // a finished compact JSON value
};
void AddRecord(std::string& records, std::string_view name, Kind kind, std::string_view value);
void AddInt(std::string& records, std::string_view name, std::int64_t value);
void AddUint(std::string& records, std::string_view name, std::uint64_t value);
void AddFloat(std::string& records, std::string_view name, double value);
void AddBool(std::string& records, std::string_view name, bool value);
void AddDuration(std::string& records, std::string_view name, std::chrono::nanoseconds value);
void AddStrings(std::string& records, std::string_view name, std::span<const std::string> values);
void AddDict(std::string& records, std::string_view name, const Dict& value);
void AddDictMembers(std::string& records, const Dict& members);
void AddTextMap(std::string& records, const std::map<std::string, std::string>& members);
}  // namespace detail

// The name of the field that carries a failure's text.
inline constexpr std::string_view kErrorField = "error";

// Every setter is a no-op on a disabled entry: its arguments are not even
// looked at, so an entry below the level costs only the level test.
template <class Self>
class FieldAdder {
 public:
  Self& Str(std::string_view key, std::string_view value) {
    if (auto* r = records()) detail::AddRecord(*r, key, detail::Kind::Text, value);
    return self();
  }
  Self& Strs(std::string_view key, std::span<const std::string> values) {
    if (auto* r = records()) detail::AddStrings(*r, key, values);
    return self();
  }
  Self& Int(std::string_view key, std::int64_t value) {
    if (auto* r = records()) detail::AddInt(*r, key, value);
    return self();
  }
  Self& Uint(std::string_view key, std::uint64_t value) {
    if (auto* r = records()) detail::AddUint(*r, key, value);
    return self();
  }
  // Shortest text that reads back as the same double; NaN and infinities as
  // the texts "NaN", "+Inf", "-Inf".
  Self& Float(std::string_view key, double value) {
    if (auto* r = records()) detail::AddFloat(*r, key, value);
    return self();
  }
  Self& Bool(std::string_view key, bool value) {
    if (auto* r = records()) detail::AddBool(*r, key, value);
    return self();
  }
  // Milliseconds as a floating-point number.
  Self& Dur(std::string_view key, std::chrono::nanoseconds value) {
    if (auto* r = records()) detail::AddDuration(*r, key, value);
    return self();
  }
  // The failure's full text in the field "error".
  Self& Err(const core::Error& err) { return AnErr(kErrorField, err); }
  // Nothing when `err` is null.
  Self& Err(const core::Error* err) { return err ? Err(*err) : self(); }
  Self& AnErr(std::string_view key, const core::Error& err) {
    if (auto* r = records()) detail::AddRecord(*r, key, detail::Kind::Text, err.Message());
    return self();
  }
  // An object field; its members come out in sorted name order.
  Self& Dict(std::string_view key, const slog::Dict& value) { return Object(key, value); }
  // The same, under the name that also works on a Dict itself.
  Self& Object(std::string_view key, const slog::Dict& value) {
    if (auto* r = records()) detail::AddDict(*r, key, value);
    return self();
  }
  // Each member becomes a field of its own, in sorted name order.
  Self& Fields(const slog::Dict& members) {
    if (auto* r = records()) detail::AddDictMembers(*r, members);
    return self();
  }
  Self& Fields(const std::map<std::string, std::string>& members) {
    if (auto* r = records()) detail::AddTextMap(*r, members);
    return self();
  }
  // `json` must be one valid compact JSON value; it is written unchanged.
  Self& RawJSON(std::string_view key, std::string_view json) {
    if (auto* r = records()) detail::AddRecord(*r, key, detail::Kind::JSON, json);
    return self();
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  // Where Self keeps its field records; null on a disabled entry.
  std::string* records() { return self().recordBuffer(); }
};

// An object value. Members are written in sorted name order; when a name is
// set twice the last value counts.
class Dict : public FieldAdder<Dict> {
 public:
  bool Empty() const { return records_.empty(); }
  // The object as compact JSON.
  std::string JSON() const;

 private:
  friend class FieldAdder<Dict>;
  friend void detail::AddDict(std::string&, std::string_view, const Dict&);
  friend void detail::AddDictMembers(std::string&, const Dict&);
  std::string* recordBuffer() { return &records_; }
  std::string records_;
};

}  // namespace slog
