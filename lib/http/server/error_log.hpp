#pragma once
// Where the server reports what no handler can see (TLS handshake failures,
// faults that escaped the handler chain, accept errors).

#include <string_view>

#include "lib/http/server/server_options.hpp"

namespace http {

// Through options.errorLog when set, else on the plain process log.
void ReportServerError(const ServerOptions& options, std::string_view text);

}  // namespace http
