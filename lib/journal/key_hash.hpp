#pragma once
// The hash of a journal key. Replay hashes one key per record, a million
// times for a long journal, so it reads the key eight bytes at a time and
// folds each pair of words with one wide multiplication, rather than going
// byte by byte. It reads every byte of any key: the cache's own keys are
// uniformly distributed hex digits, but a damaged journal or an operator's
// invalidation may bring any text, and that text must not all collide.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace journal {

namespace key_hash_detail {

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Both halves of the 128-bit product, folded: every input bit reaches most output bits.
inline uint64_t fold(uint64_t a, uint64_t b) {
  __extension__ using Wide = unsigned __int128;  // GCC and Clang on 64-bit targets
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// Odd constants with well-spread bits: the fractions of pi, e and the golden ratio.
inline constexpr uint64_t kSeed = 0x243f6a8885a308d3;
inline constexpr uint64_t kOdd1 = 0xb7e151628aed2a6b;
inline constexpr uint64_t kOdd2 = 0x9e3779b97f4a7c15;

}  // namespace key_hash_detail

inline uint64_t hashKey(std::string_view key) {
  using namespace key_hash_detail;
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = kSeed ^ fold(n ^ kOdd1, kOdd2);
  for (; n > 16; p += 16, n -= 16) h = fold(load64(p) ^ kOdd1, load64(p + 8) ^ h);
  // The last 1 to 16 bytes, read as two words that may overlap.
  uint64_t a = 0;
  uint64_t b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) | (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  return fold(a ^ kOdd1 ^ h, b ^ kOdd2);
}

// Hashes std::string and std::string_view alike, for lookups without a copy.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return hashKey(s); }
};

}  // namespace journal
