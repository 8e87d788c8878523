/*
 * Turns a host:port text into an open, bound and listening acceptor. The address is split and its
 * port checked before any socket exists; the host then becomes an endpoint as a wildcard, an IP
 * literal or a looked-up name, tried in that order. Failures come back as errors that name the
 * address and what went wrong, and an acceptor abandoned midway closes its socket when it goes out
 * of scope.
 */
#include "assetsproxy/listen.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <charconv>

namespace assetsproxy {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Brackets shield the colons of an IPv6 host: "[::1]:41214" has its ']' at index 4, giving host
// "::1" and port "41214". Without them just one colon is allowed, so "1:2:3" is refused because
// its first and last colon differ. The port may come back empty.
core::Result<HostPort> splitHostPort(const std::string& address) {
  auto missingPort = [&] { return core::Fail("address " + address + ": missing port in address"); };
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return core::Fail("address " + address + ": missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return missingPort();
  if (address.find(':') != colon) return core::Fail("address " + address + ": too many colons in address");
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

core::Result<unsigned short> parsePort(const std::string& address, const std::string& port) {
  unsigned value = 0;
  // from_chars stops at the first non-digit, so the end check refuses "80x"; 70000 parses but
  // fails the range test.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return core::Fail("address " + address + ": invalid port");
  }
  return static_cast<unsigned short>(value);
}

}  // namespace

std::string HostOf(const std::string& address) {
  auto hp = splitHostPort(address);
  return hp ? hp->host : std::string();
}

std::string AddressText(const tcp::endpoint& endpoint) {
  auto addr = endpoint.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

core::Result<tcp::acceptor> Listen(asio::io_context& io, const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  auto hp = splitHostPort(address);
  // The split and port errors already name the address, so they get the short prefix.
  if (!hp) return core::Fail(core::wrap("listen tcp: ", hp.error()));
  auto port = parsePort(address, hp->port);
  if (!port) return core::Fail(core::wrap("listen tcp: ", port.error()));

  tcp::endpoint endpoint;
  if (hp->host.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), *port);
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, *port);
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return core::Fail(prefix + "lookup " + hp->host + ": " +
                          (ec ? ec.message() : std::string("no such host")));
      }
      // Takes the first result alone; the others are not tried if its bind fails.
      endpoint = results.begin()->endpoint();
    }
  }

  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  auto step = [&](const char* what) { return core::Fail(prefix + what + ": " + ec.message()); };
  if (acceptor.open(endpoint.protocol(), ec); ec) return step("socket");
  if (hp->host.empty()) {
    // An empty host means every interface, IPv4 included.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    // A system that refuses the option is tolerated: the listener goes on with its default.
    ec.clear();
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return step("setsockopt");
  if (acceptor.bind(endpoint, ec); ec) return step("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return step("listen");
  return acceptor;
}

}  // namespace assetsproxy
