/*
 * Passes an error text to the configured callback, or without one to the process log.
 */
#include "lib/http/server/error_log.hpp"

#include "lib/core/plainlog.hpp"

namespace http {

void ReportServerError(const ServerOptions& options, std::string_view text) {
  if (options.errorLog) {
    options.errorLog(text);
  } else {
    core::plainlog::Print(text);
  }
}

}  // namespace http
