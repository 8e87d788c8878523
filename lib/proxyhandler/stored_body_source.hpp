#pragma once
// Hands a large cached copy to the HTTP server piece by piece: each piece is
// read (and checked) on core::DiskPool(), never on the I/O thread that sends
// it. A file a fetch has just written may instead be sent from where it lies
// (StoredFile::StretchOf) by a connection that can.

#include <memory>
#include <optional>

#include "lib/http/message/message.hpp"
#include "lib/proxycache/stored_file.hpp"

namespace proxyhandler {

std::shared_ptr<http::BodySource> StoredBodySource(
    std::unique_ptr<proxycache::PayloadReader> reader,
    std::optional<proxycache::StoredFile::Stretch> stretch);

}  // namespace proxyhandler
