#include "lib/proxycache/asset_hash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace proxycache {
namespace {

constexpr std::size_t kSha256HexDigits = 64;

// OpenSSL 3 looks SHA-256 up among its providers and builds a new context on
// every EVP_Digest call, which costs four times the digest of a URL, and
// every hit takes one. The algorithm is looked up once (and kept for the
// process's life), and each thread sets its own context up again per digest.
const EVP_MD* sha256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MD_CTX* threadDigestContext() {
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return context.get();
}

}  // namespace

std::string assetHash(std::string_view uri) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // This only fails when OpenSSL cannot allocate or lacks SHA-256, neither of
  // which a running cache can recover from.
  EVP_MD_CTX* context = threadDigestContext();
  if (sha256() == nullptr || context == nullptr ||
      EVP_DigestInit_ex2(context, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context, uri.data(), uri.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest.data(), &length) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string hex(2 * length, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = hexDigits[digest[i] >> 4];
    hex[2 * i + 1] = hexDigits[digest[i] & 0x0f];
  }
  return hex;
}

bool isAssetHash(std::string_view name) {
  return name.size() == kSha256HexDigits && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace proxycache
