#include "lib/http/middleware/recoverer.hpp"

#include <exception>
#include <utility>

#include "lib/core/fault_text.hpp"
#include "lib/log/request_log.hpp"
#include "lib/log/stacktrace.hpp"

namespace http {

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) -> boost::asio::awaitable<void> {
      try {
        co_await next(req, res);
      } catch (const AbortHandler&) {
        throw;
      } catch (...) {
        slog::RecordFault(req, core::DescribeFault(std::current_exception()),
                          slog::CurrentStacktrace());
        // An upgraded connection belongs to the handler; a 500 would corrupt it.
        // A head already written stays: WriteHeader ignores later calls.
        if (req.header.Get("Connection") != "Upgrade") res.WriteHeader(500);
      }
    };
  };
}

}  // namespace http
