// Which accept errors end serving: only those of the listener itself.

#include "lib/http/server/accept_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace http {
namespace {

TEST(AcceptErrorTest, ErrorsOfOneConnectionNeverStopTheServer) {
  struct Case {
    int errnum;
    AcceptErrorAction action;
  };
  const Case cases[] = {
      // Errors Linux passes on from the connection being accepted.
      {EPROTO, AcceptErrorAction::kNextConnection},
      {EPERM, AcceptErrorAction::kNextConnection},  // a firewall refused it
      {ENETUNREACH, AcceptErrorAction::kNextConnection},
      {ENETDOWN, AcceptErrorAction::kNextConnection},
      {EHOSTUNREACH, AcceptErrorAction::kNextConnection},
      {ENOPROTOOPT, AcceptErrorAction::kNextConnection},
      {ECONNABORTED, AcceptErrorAction::kNextConnection},
      {ECONNRESET, AcceptErrorAction::kNextConnection},
      {EINTR, AcceptErrorAction::kNextConnection},
      // Resources that come back when load goes down.
      {EMFILE, AcceptErrorAction::kBackOff},
      {ENFILE, AcceptErrorAction::kBackOff},
      {ENOBUFS, AcceptErrorAction::kBackOff},
      {ENOMEM, AcceptErrorAction::kBackOff},
      // The listener itself is unusable.
      {EBADF, AcceptErrorAction::kStop},
      {EINVAL, AcceptErrorAction::kStop},
      {ENOTSOCK, AcceptErrorAction::kStop},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec(c.errnum, boost::system::system_category());
    EXPECT_EQ(ClassifyAcceptError(ec), c.action) << std::strerror(c.errnum);
  }
}

}  // namespace
}  // namespace http
