#pragma once
// Reads an envelope with Sentry's own parser (the Python SDK's
// Envelope.deserialize, from Debian's python3-sentry-sdk), so that the tests
// check reports the way the monitoring service will read them, not the way
// this client hopes they read.

#include <boost/json/object.hpp>
#include <string_view>

#include "lib/core/error.hpp"

namespace monitoring::testing {

// {"headers": {...}, "items": [{"headers", "type", "payload"}], "event": ...}
// as the SDK read them; an error with the SDK's complaint when it refuses the
// envelope or cannot be run.
core::Result<boost::json::object> ReadWithSentrySdk(std::string_view body);

}  // namespace monitoring::testing
