#pragma once

#include <functional>
#include <string_view>

namespace journal {

// Hashes std::string and std::string_view alike, for lookups without a copy.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace journal
