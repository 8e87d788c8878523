#pragma once
// The TLS pair built into the binary. The texts come from the build settings
// (a development pair for "localhost" is generated when none is given), so
// no key is ever part of the source.

#include <string>

#include "cmd/keypair_data.hpp"

namespace cmd {

inline const std::string sslLocalhostCRT{keypair_data::kCertChain};
inline const std::string sslLocalhostKey{keypair_data::kPrivateKey};
// The host name under which clients reach the service in TLS mode.
inline const std::string kSslLocalhostName{keypair_data::kCommonName};

}  // namespace cmd
