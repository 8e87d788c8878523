#include "lib/proxycache/crc32.hpp"

#include <isa-l/crc.h>

namespace proxycache {

std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  // crc32_gzip_refl inverts on entry and exit itself, so chaining works by
  // passing the previous result straight back in.
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace proxycache
