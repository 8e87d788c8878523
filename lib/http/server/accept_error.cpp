/*
 * Sorts a failed accept by its errno value into stopping, backing off or, for values not listed,
 * going on to the next connection.
 */
#include "lib/http/server/accept_error.hpp"

#include <cerrno>

namespace http {

AcceptErrorAction ClassifyAcceptError(const boost::system::error_code& ec) {
  // The errno constants below apply to the system category, so an error of another category is not
  // compared with them.
  if (ec.category() != boost::system::system_category()) return AcceptErrorAction::kStop;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return AcceptErrorAction::kStop;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptErrorAction::kBackOff;
    default:
      return AcceptErrorAction::kNextConnection;
  }
}

}  // namespace http
