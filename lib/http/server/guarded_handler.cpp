/*
 * Awaits the handler and turns an exception escaping it into an aborted response, so the session
 * gets a normal return and reads the outcome from the response.
 */
#include "lib/http/server/guarded_handler.hpp"

#include <fmt/format.h>

#include <exception>

#include "lib/core/fault_text.hpp"
#include "lib/http/server/error_log.hpp"

namespace http {

boost::asio::awaitable<void> CallHandlerGuarded(const Handler& handler, Request& req, Response& res,
                                                const ServerOptions& options, std::string_view protocol,
                                                std::string_view remoteAddr) {
  try {
    co_await handler(req, res);
  } catch (const AbortHandler&) {
    // Caught ahead of the catch-all, so a deliberate abort isn't reported as a panic.
    res.Abort();
  } catch (...) {
    ReportServerError(options, fmt::format("{}: panic serving {}: {}", protocol, remoteAddr,
                                           core::DescribeFault(std::current_exception())));
    res.Abort();
  }
}

}  // namespace http
