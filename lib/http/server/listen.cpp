/*
 * Turns a "host:port" text into a listening socket in one blocking pass: split the text, find an
 * endpoint, then open, set options, bind and listen. A failure to split, resolve, open, bind or
 * listen ends the pass with an error that names the address, and an acceptor already opened closes
 * as it goes out of scope.
 */
#include "lib/http/server/listen.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace http {
namespace {

namespace net = boost::asio;
using Tcp = net::ip::tcp;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last colon, so "[::1]:80" gives host "::1" and port 80. An empty port becomes 0.
// The number must use up the whole text and fit 16 bits: "80x" and "65536" both give nullopt.
std::optional<HostPort> splitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address needs brackets
  }
  HostPort out{std::string(host), 0};
  if (port.empty()) return out;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return out;
}

core::Error listenError(std::string_view address, std::string_view step,
                        const boost::system::error_code& ec) {
  return core::Error(fmt::format("listen tcp {}: {}: {}", address, step, ec.message()));
}

// Goes from cheap to costly: an empty host is the IPv6 wildcard, a literal address needs no
// lookup, and only a name reaches the resolver.
core::Result<Tcp::endpoint> resolve(const HostPort& hp, std::string_view address) {
  boost::system::error_code ec;
  if (hp.host.empty()) return Tcp::endpoint(Tcp::v6(), hp.port);
  auto ip = net::ip::make_address(hp.host, ec);
  if (!ec) return Tcp::endpoint(ip, hp.port);
  // A start-up step, not a request: resolving on the calling thread is fine.
  net::io_context ioc;
  Tcp::resolver resolver(ioc);
  auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
  if (ec || results.empty()) return core::Fail(listenError(address, "lookup " + hp.host, ec));
  // The first IPv4 entry wins wherever it stands in the results; without one, the first entry is
  // taken.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

std::string FormatEndpoint(const Tcp::endpoint& endpoint) {
  const auto& addr = endpoint.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
  return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

core::Result<Tcp::acceptor> Listen(const net::any_io_executor& executor, std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return core::Fail(fmt::format("listen tcp {}: address {}: invalid address", address, address));
  auto endpoint = resolve(*hp, address);
  if (!endpoint) return std::unexpected(endpoint.error());

  Tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (ec && hp->host.empty()) {
    // No IPv6 here: every interface means every IPv4 interface.
    *endpoint = Tcp::endpoint(Tcp::v4(), hp->port);
    ec.clear();
    acceptor.open(endpoint->protocol(), ec);
  }
  if (ec) return core::Fail(listenError(address, "socket", ec));
  // Asks for IPv4 peers on the one IPv6 socket too, which must happen before bind. After the
  // fallback above the protocol is v4, so this is skipped.
  if (endpoint->protocol() == Tcp::v6() && hp->host.empty()) {
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  // Has to precede bind, which consults it: a restarted server can then take its port while old
  // connections linger in TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return core::Fail(listenError(address, "bind", ec));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail(listenError(address, "listen", ec));
  return acceptor;
}

}  // namespace http
