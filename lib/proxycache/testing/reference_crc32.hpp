#pragma once
// A bit-by-bit CRC-32 (IEEE, reflected), independent of the library's, so
// that tests check checksums against a second implementation.

#include <cstdint>
#include <string_view>

namespace proxycache::testing {

inline std::uint32_t ReferenceCRC32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace proxycache::testing
