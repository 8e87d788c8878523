#pragma once
// Hands a large cached copy to the HTTP server piece by piece: each piece is
// read (and checked) on core::DiskPool(), never on the I/O thread that sends
// it.

#include <memory>

#include "lib/http/message/message.hpp"
#include "lib/proxycache/stored_file.hpp"

namespace proxyhandler {

std::shared_ptr<http::BodySource> StoredBodySource(std::unique_ptr<proxycache::PayloadReader> reader);

}  // namespace proxyhandler
