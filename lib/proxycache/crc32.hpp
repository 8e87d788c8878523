#pragma once

#include <cstdint>
#include <string_view>

namespace proxycache {

// CRC-32 of IEEE 802.3 (the zlib and PNG one). Pass the previous result as
// `crc` to continue a checksum over data that arrives in pieces.
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);

}  // namespace proxycache
