#pragma once
// What the accept loop does after accept fails. Linux hands errors of the
// connection being accepted to accept itself (a protocol error, a firewall's
// EPERM, an unreachable network): those end one connection, never the
// server. Only errors that say the listener itself is unusable stop serving.

#include <boost/system/error_code.hpp>

namespace http {

enum class AcceptErrorAction {
  kNextConnection,  // that connection is lost; accept the next one at once
  kBackOff,         // out of descriptors or memory: wait a little, then go on
  kStop,            // the listener is unusable
};

AcceptErrorAction ClassifyAcceptError(const boost::system::error_code& ec);

}  // namespace http
