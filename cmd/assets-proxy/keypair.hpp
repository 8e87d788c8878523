#pragma once
// The TLS pair built into the binary. The texts come from the build settings
// (a development pair for "localhost" is generated when none is given), so
// no key is ever part of the source; the build folder's keypair_data.cpp
// defines them.

#include <string>

namespace cmd {

// Certificate chain in PEM form, the server's own certificate first.
extern const std::string sslLocalhostCRT;
// Private key of the first certificate in PEM form.
extern const std::string sslLocalhostKey;
// The host name under which clients reach the service in TLS mode: the
// subject common name of the first certificate.
extern const std::string kSslLocalhostName;

}  // namespace cmd
