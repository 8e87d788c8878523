#pragma once
// The TLS settings of the server: one key pair from PEM texts.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

#include "lib/core/error.hpp"

namespace http {

// A server context holding exactly the key pair built from `certChainPem`
// (leaf first) and `keyPem`. Fails when either does not parse or when the key
// does not belong to the leaf.
core::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSContext(std::string_view certChainPem,
                                                                       std::string_view keyPem);

}  // namespace http
