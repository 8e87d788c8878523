#pragma once

#include <functional>
#include <string_view>

namespace journal {

// Hashes std::string and std::string_view alike, for lookups without a copy.
// Deliberately not noexcept: libstdc++ then keeps each key's hash in its node,
// so walking a bucket compares stored hashes instead of hashing keys again,
// which dominated replay time.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace journal
