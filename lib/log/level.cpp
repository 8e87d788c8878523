/*
 * Converts levels to texts and back through one table that serves both directions. ParseLevel
 * tries the names first, then a strict decimal number, and checks the range before narrowing it to
 * a Level.
 */
#include "lib/log/level.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace slog {
namespace {

// None is missing on purpose of lookup: "none" is refused as a text, and only the number 6 parses
// to it.
constexpr std::array<std::pair<std::string_view, Level>, 8> kNamedLevels{{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"error", Level::Error},
    {"fatal", Level::Fatal},
    {"panic", Level::Panic},
    {"disabled", Level::Disabled},
}};

// Folds ASCII letters only, independent of the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A decimal integer with an optional sign; nothing else, not even blanks.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // from_chars takes no plus sign, and no minus for an unsigned type, so the sign is removed
    // here; a second one, as in "+-3", is refused.
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  // 2^63 fits only as a negative number.
  if (magnitude > kMaxMagnitude || (!negative && magnitude == kMaxMagnitude)) return std::nullopt;
  // Negating in unsigned arithmetic reaches the lowest int64 without signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string LevelText(Level level) {
  if (level == Level::None) return "";
  for (const auto& [text, named] : kNamedLevels) {
    if (named == level) return std::string(text);
  }
  return std::to_string(static_cast<int>(level));
}

core::Result<Level> ParseLevel(std::string_view text) {
  for (const auto& [name, level] : kNamedLevels) {
    if (equalFold(text, name)) return level;
  }
  auto number = parseDecimal(text);
  if (!number) {
    return core::Fail(fmt::format("Unknown Level String: '{}', defaulting to NoLevel", text));
  }
  // Must come before the cast, which would turn 200 into -56.
  if (*number < -128 || *number > 127) {
    return core::Fail(fmt::format("Out-Of-Bounds Level: '{}', defaulting to NoLevel", *number));
  }
  return static_cast<Level>(*number);
}

}  // namespace slog
