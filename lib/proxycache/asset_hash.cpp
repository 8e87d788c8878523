#include "lib/proxycache/asset_hash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace proxycache {
namespace {

constexpr std::size_t sha256HexDigits = 64;

}  // namespace

std::string assetHash(std::string_view uri) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when OpenSSL cannot allocate or lacks SHA-256,
  // neither of which a running cache can recover from.
  if (EVP_Digest(uri.data(), uri.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(hexDigits[digest[i] >> 4]);
    hex.push_back(hexDigits[digest[i] & 0x0f]);
  }
  return hex;
}

bool isAssetHash(std::string_view name) {
  return name.size() == sha256HexDigits && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace proxycache
