#pragma once
// One round trip through a Transport, waited for: the tests' way to fetch
// without the retries of Get.

#include <string>

#include "lib/core/error.hpp"
#include "lib/httpclient/transport.hpp"

namespace httpclient::testing {

// The response with its body, or the failure, before or after the head.
core::Result<Response> FetchOnce(Transport& transport, const std::string& uri);

}  // namespace httpclient::testing
