#pragma once
// The no-cache step: clients and intermediaries must never reuse an answer of
// this service, and a conditional request must never turn into a 304, so the
// conditional request fields are removed and the no-cache fields set before
// the handler runs (a handler may still replace them, as the proxy route does
// with a cached asset's own fields).

#include "lib/http/message/message.hpp"

namespace http {

Middleware NoCache();

}  // namespace http
