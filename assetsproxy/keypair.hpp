#pragma once
// Checks the TLS material before serving: the chain and key must form a
// pair, and the server's reachable address is taken from the first
// certificate's common name.

#include <string>

#include "lib/core/error.hpp"

namespace assetsproxy {

struct KeyPairInfo {
  std::string commonName;  // subject CN of the first certificate, may be empty
  int certificates = 0;    // certificates found in the chain
};

// Builds the key pair from PEM texts and reports the first certificate's
// common name. Errors carry the step that failed.
enum class KeyPairStep { kLoad, kMissingCertificate, kParse };
struct KeyPairError {
  KeyPairStep step;
  core::Error error;
};
std::expected<KeyPairInfo, KeyPairError> InspectKeyPair(const std::string& certPem,
                                                        const std::string& keyPem);

}  // namespace assetsproxy
