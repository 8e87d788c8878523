#pragma once
// The completion token of the sessions' socket and timer waits: the error
// comes back as a value, since a closed or reset peer is an ordinary end.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace http
