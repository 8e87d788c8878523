#pragma once
// Entry levels, lowest first. The numeric values are the ones a level text
// may also be given as ("3" is "error").

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace slog {

enum class Level : std::int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  None = 6,  // an entry without a level field
  Disabled = 7,
};

// "trace" ... "panic", "disabled"; empty for None; any other value in decimal.
std::string LevelText(Level level);

// One of the level texts (case ignored) or a decimal integer from -128 to
// 127. Errors carry the texts "Unknown Level String: '%s', defaulting to
// NoLevel" and "Out-Of-Bounds Level: '%d', defaulting to NoLevel".
core::Result<Level> ParseLevel(std::string_view text);

}  // namespace slog
