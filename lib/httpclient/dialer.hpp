#pragma once
// Dials a server's addresses the way common platforms' default dialers do
// (RFC 6555's "happy eyeballs"): the addresses of the first one's family in
// turn, each given an equal share of the time left before the deadline but
// at least 2 s; and, while no connection is made 300 ms after the first
// attempt began, the other family's addresses in turn beside them. The first
// connection made is kept and the other attempt abandoned. So a player whose
// IPv6 route drops packets still reaches the server over IPv4 at once, and
// an address that never answers does not take the whole request's time.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/httpclient/dns_cache.hpp"

namespace httpclient {

class Dialer {
 public:
  using Tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kFallbackDelay{300};
  static constexpr std::chrono::seconds kLeastPerAddress{2};

  Dialer(const boost::asio::any_io_executor& executor, const Addresses& addresses,
         std::uint16_t port, Clock::time_point deadline);

  // The connected socket, or the error of the first family's last address
  // ("dial tcp 127.0.0.1:80: Connection refused", "... i/o timeout").
  boost::asio::awaitable<core::Result<Tcp::socket>> Dial();
  // Ends both attempts; Dial then fails.
  void Cancel();

 private:
  // One family's addresses, tried in turn on one socket.
  struct Attempt {
    explicit Attempt(const boost::asio::any_io_executor& executor)
        : socket(executor), delay(executor), timer(executor) {}
    std::vector<Tcp::endpoint> endpoints;
    Tcp::socket socket;
    boost::asio::steady_timer delay;  // before the first address, for the other family
    boost::asio::steady_timer timer;  // each address's share of time
    bool timedOut = false;
    std::optional<core::Error> failure;
  };

  boost::asio::awaitable<void> run(std::size_t index, Clock::duration delay);
  void abandon(Attempt& attempt);

  Clock::time_point deadline_;
  std::array<Attempt, 2> attempts_;
  boost::asio::steady_timer finished_;  // woken when both attempts have ended
  int running_ = 0;
  std::optional<std::size_t> winner_;
  bool cancelled_ = false;
};

}  // namespace httpclient
