/*
 * Builds the server's TLS context from two PEM texts held in memory: protocol limits first, then
 * the certificate chain, then the private key. A step that fails ends the work with an error under
 * its own prefix, so a half-filled context is not returned.
 */
#include "lib/http/server/tls.hpp"

#include <boost/asio/buffer.hpp>

namespace http {
namespace {

core::Error tlsError(std::string_view prefix, const boost::system::error_code& ec) {
  return core::Error(std::string(prefix) + ec.message());
}

}  // namespace

core::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSContext(std::string_view certChainPem,
                                                                       std::string_view keyPem) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // What is left to negotiate is TLS 1.2 and later.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  // Goes in before the key, which OpenSSL checks against the certificate already loaded.
  ctx->use_certificate_chain(boost::asio::buffer(certChainPem.data(), certChainPem.size()), ec);
  if (ec) return core::Fail(tlsError("tls: failed to load certificate chain: ", ec));
  // Also refuses a key that does not belong to the leaf certificate.
  ctx->use_private_key(boost::asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return core::Fail(tlsError("tls: failed to load private key: ", ec));
  return ctx;
}

}  // namespace http
