#pragma once
// The fault-recovery step: an exception escaping the later steps is recorded
// on the request's log entry and answered with 500, so one faulty request
// never takes the connection or the server down with it. AbortHandler is the
// deliberate way to drop a connection and passes through untouched.

#include "lib/http/message/message.hpp"

namespace http {

Middleware Recoverer();

}  // namespace http
