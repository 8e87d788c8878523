#include "lib/journal/record.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <optional>

#include "lib/journal/journal.hpp"
#include "lib/core/white_space.hpp"

namespace journal {
namespace {

constexpr std::string_view kDirty = "DIRTY";
constexpr std::string_view kClean = "CLEAN";
constexpr size_t kBodyStart = 6;  // kind word and separator byte

// A decimal int64 with an optional sign, all of text consumed.
core::Result<int64_t> parseInt64(std::string_view field, std::string_view name) {
  std::string_view digits = field;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t value = 0;
  // from_chars takes a minus sign itself but never a plus; after a plus only digits may follow.
  bool syntaxOk = !digits.empty() && (digits.front() != '-' || !field.starts_with('+'));
  std::from_chars_result r{};
  if (syntaxOk) {
    r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    syntaxOk = r.ec != std::errc::invalid_argument && r.ptr == digits.data() + digits.size();
  }
  if (!syntaxOk) return core::Fail(fmt::format("{}: parsing {:?}: invalid syntax", name, field));
  if (r.ec == std::errc::result_out_of_range) {
    return core::Fail(fmt::format("{}: parsing {:?}: value out of range", name, field));
  }
  return value;
}

// Bytes that may begin or end white space: ASCII white space and control
// bytes, and every byte of a multi-byte UTF-8 form.
bool mayBeSpace(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' || byte >= 0x80;
}

// The body with white space taken off both ends. A body as the journal writes
// it, printable ASCII at both ends of the text before its line feed, only
// loses the line feed, without the general search for wide spaces.
std::string_view trimBody(std::string_view body) {
  if (body.size() >= 2 && body.back() == '\n' && !mayBeSpace(body.front()) && !mayBeSpace(body[body.size() - 2])) {
    return body.substr(0, body.size() - 1);
  }
  return core::TrimSpace(body);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

static_assert(std::endian::native == std::endian::little, "digits are read as little-endian words");

constexpr uint64_t kPowersOfTen[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of the first count (1 to 8) digits of eight bytes read as a
// little-endian word, digit values in place of the characters.
uint64_t eightDigitsValue(uint64_t digits, int count) {
  digits <<= 8 * (8 - count);  // leading zeros in place of what follows the digits
  digits = digits * 10 + (digits >> 8);
  constexpr uint64_t kPairs = 0x000000FF000000FF;
  return (((digits & kPairs) * (100 + (1000000ULL << 32))) + (((digits >> 16) & kPairs) * (1 + (10000ULL << 32)))) >>
         32;
}

// Digits from p on, at most 18 of them so that the value cannot overflow; p
// is left after the last digit. Nothing when there is no digit or too many.
// Reads eight bytes at a time where the text has eight more.
std::optional<uint64_t> shortDigits(const char*& p, const char* end) {
  const char* start = p;
  uint64_t value = 0;
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const uint64_t digits = word ^ 0x3030303030303030;  // '0'..'9' become 0..9
    // A byte is not a digit when it is 10 or more now: its high bit is set,
    // or adding 0x76 to its low seven bits sets it (and carries into no other byte).
    const uint64_t notDigit = (digits | ((digits & 0x7F7F7F7F7F7F7F7F) + 0x7676767676767676)) & 0x8080808080808080;
    const int count = notDigit == 0 ? 8 : std::countr_zero(notDigit) / 8;
    if (count == 0) break;
    value = value * kPowersOfTen[count] + eightDigitsValue(digits, count);
    p += count;
    if (count < 8) break;
  }
  for (; p != end && isDigit(*p); ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
  const auto count = p - start;
  if (count == 0 || count > 18) return std::nullopt;
  return value;
}

// "<size> <checksum>" in the form the journal writes: unsigned digits, not
// too many to overflow. Anything else (a sign, a long number, a stray byte,
// an error to report) is left to the general parse, which gives the same
// entry for every text this one accepts.
std::optional<JournalEntry> plainEntry(std::string_view numbers) {
  const char* p = numbers.data();
  const char* end = p + numbers.size();
  const std::optional<uint64_t> size = shortDigits(p, end);
  if (!size || p == end || *p != ' ') return std::nullopt;
  ++p;
  const std::optional<uint64_t> checksum = shortDigits(p, end);
  if (!checksum || p != end) return std::nullopt;
  return JournalEntry{static_cast<int64_t>(*size), static_cast<uint32_t>(*checksum)};
}

core::Status refuse(std::string_view why) {
  return core::Fail(core::wrap(fmt::format("journal: key {}: ", why), ErrUnrecordableKey()));
}

}  // namespace

const core::Error& ErrUnrecordableKey() {
  static const core::Error err("key cannot be recorded in the journal");
  return err;
}

const core::Error& ErrCorruptedRecord() {
  static const core::Error err("corrupted record");
  return err;
}

std::string dirtyLog(std::string_view key) {
  std::string line;
  line.reserve(kBodyStart + key.size() + 1);
  line += kDirty;
  line += ' ';
  line += key;
  line += '\n';
  return line;
}

std::string cleanLog(std::string_view key, const JournalEntry& entry) {
  return fmt::format("{} {} {} {}\n", kClean, key, entry.Size, entry.Checksum);
}

core::Result<Record> parseRecord(std::string_view line) {
  if (line.size() < kBodyStart) return core::Fail(ErrCorruptedRecord());
  std::string_view kind = line.substr(0, kDirty.size());
  std::string_view body = trimBody(line.substr(kBodyStart));
  if (kind == kDirty) return Record{Record::Kind::Dirty, body, {}};
  if (kind != kClean) return core::Fail(ErrCorruptedRecord());

  size_t firstSpace = body.find(' ');
  if (firstSpace == std::string_view::npos) return core::Fail(ErrCorruptedRecord());
  if (std::optional<JournalEntry> entry = plainEntry(body.substr(firstSpace + 1))) {
    return Record{Record::Kind::Clean, body.substr(0, firstSpace), *entry};
  }
  size_t secondSpace = body.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return core::Fail(ErrCorruptedRecord());

  auto size = parseInt64(body.substr(firstSpace + 1, secondSpace - firstSpace - 1), "size");
  if (!size) return core::Fail(size.error());
  auto checksum = parseInt64(body.substr(secondSpace + 1), "checksum");
  if (!checksum) return core::Fail(checksum.error());
  return Record{Record::Kind::Clean, body.substr(0, firstSpace),
                JournalEntry{*size, static_cast<uint32_t>(*checksum)}};
}

core::Status checkDirtyKey(std::string_view key) {
  if (key.find('\n') != std::string_view::npos) return refuse("contains a line feed");
  if (core::HasSurroundingSpace(key)) return refuse("begins or ends with white space");
  return {};
}

core::Status checkCleanKey(std::string_view key) {
  if (key.empty()) return refuse("is empty");
  if (key.find(' ') != std::string_view::npos) return refuse("contains a space");
  return checkDirtyKey(key);
}

}  // namespace journal
